#include "platform/bridge/bridge.hpp"

#include <exception>

#include "platform/acl/check.hpp"
#include "platform/core/core.hpp"

namespace velkora::bridge {
namespace {

using nlohmann::json;

json error_value(std::string text) {
  return json(std::move(text));
}

// Every byte is compared, so the time taken says nothing about how much of a guess was right.
bool same_key(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
  return diff == 0;
}

// The first answer goes to the page; the rest are dropped.
std::function<void(shell::CommandResult)> answer_once(Reply reply) {
  auto state = std::make_shared<std::pair<std::mutex, Reply>>();
  state->second = std::move(reply);
  return [state](shell::CommandResult result) {
    Reply taken;
    {
      const std::lock_guard lock(state->first);
      taken = std::move(state->second);
      state->second = nullptr;
    }
    if (taken) taken(std::move(result));
  };
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) {
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back(&WorkerPool::work, shared_);
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->queue.clear();
  }
  shared_->wake.notify_all();
  // The last handle on the application may be let go by a command on one of these threads.
  for (auto& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

void WorkerPool::submit(std::function<void()> task) {
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->queue.push_back(std::move(task));
  }
  shared_->wake.notify_one();
}

void WorkerPool::work(std::shared_ptr<Shared> shared) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      if (shared->stopping) return;
      task = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    task();
  }
}

Bridge::Bridge(const shell::App& app, std::size_t workers)
    : app_(app.inner()), core_(core::make_core_plugins()), pool_(workers) {}

void Bridge::dispatch(std::string_view message, Sender sender, Reply reply) {
  auto respond = answer_once(std::move(reply));
  const auto inner = app_.lock();
  if (!inner) return respond(std::unexpected(error_value("the application has gone")));

  json parsed = json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return respond(std::unexpected(error_value("invalid page command: not a JSON object")));
  const auto key = parsed.find("key");
  if (key == parsed.end() || !key->is_string() ||
      !same_key(key->get_ref<const std::string&>(), inner->invoke_key))
    return respond(std::unexpected(error_value("invalid invoke key")));
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return respond(std::unexpected(error_value("invalid page command: `cmd` must be a non-empty string")));
  json args = json::object();
  if (const auto given = parsed.find("args"); given != parsed.end() && !given->is_null()) {
    if (!given->is_object())
      return respond(std::unexpected(error_value("invalid page command: `args` must be an object")));
    args = std::move(*given);
  }
  std::string command = cmd->get<std::string>();

  const auto& set = inner->context.permissions;
  const auto caller = acl::classify_caller(sender.page_url, acl::kBuiltinScheme, acl::kBuiltinHost);
  // A page whose address is no URL matches no grant.
  if (!caller) return respond(std::unexpected(error_value(acl::not_allowed_message(command))));
  std::expected<acl::CommandAccess, std::string> access;
  {
    const std::lock_guard lock(set_mutex_);
    access = acl::check_command(set, command, sender.window.label(), sender.webview_label, *caller);
  }
  if (!access) return respond(std::unexpected(error_value(std::move(access.error()))));

  shell::Invoke invoke{
      .command = std::move(command),
      .args = std::move(args),
      .window = sender.window,
      .webview_label = std::move(sender.webview_label),
      .page_url = std::move(sender.page_url),
      .local = std::holds_alternative<acl::LocalCaller>(*caller),
      .app = shell::App(inner),
      .access = std::move(*access),
      .respond = std::move(respond),
  };
  pool_.submit([this, invoke = std::move(invoke)]() mutable {
    try {
      route(invoke);
    } catch (const std::exception& e) {
      invoke.respond(std::unexpected(error_value("command " + invoke.command + " failed: " + e.what())));
    } catch (...) {
      invoke.respond(std::unexpected(error_value("command " + invoke.command + " failed")));
    }
  });
}

void Bridge::route(shell::Invoke& invoke) {
  const auto& inner = invoke.app->inner();
  // A handler that declines leaves the command as it was.
  if (inner->invoke_handler && inner->invoke_handler(invoke)) return;
  constexpr std::string_view prefix = "plugin:";
  const std::string_view key = invoke.command;
  const auto bar = key.find('|');
  if (key.starts_with(prefix) && bar != std::string_view::npos) {
    const std::string_view plugin = key.substr(prefix.size(), bar - prefix.size());
    const std::string_view name = key.substr(bar + 1);
    for (const auto& registered : inner->plugins)
      if (registered->name() == plugin) return registered->invoke(name, invoke);
    for (const auto& family : core_)
      if (family->name() == plugin) return family->invoke(name, invoke);
  }
  invoke.respond(std::unexpected(error_value("command " + invoke.command + " is not available")));
}

}  // namespace velkora::bridge
