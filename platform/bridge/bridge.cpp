#include "platform/bridge/bridge.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include "platform/acl/check.hpp"
#include "platform/util/whatwg_url.hpp"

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
using Respond = std::function<void(shell::CommandResult)>;
Respond answer_once(Respond reply) {
  auto state = std::make_shared<std::pair<std::mutex, Respond>>();
  state->second = std::move(reply);
  return [state](shell::CommandResult result) {
    Respond taken;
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

Bridge::Bridge(const shell::App& app, std::size_t workers) : app_(app.inner()), pool_(workers) {}

std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

// The next line of the relay's header; nothing when the text has no more lines.
std::optional<std::string_view> take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

std::optional<CallId> call_id(std::string_view text) {
  constexpr std::uint64_t most = std::uint64_t{1} << 53;
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t id = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (id > most) return std::nullopt;
  return id;
}

bool same_origin(const util::WhatwgUrl& x, const util::WhatwgUrl& y) {
  const auto port = [](const util::WhatwgUrl& url) {
    return url.port ? url.port : util::default_port(url.scheme);
  };
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return x.scheme == y.scheme && x.host && y.host && std::ranges::equal(*x.host, *y.host, {}, lower, lower) &&
         port(x) == port(y);
}

// Commands that only read what the application was built with: answering them on the calling
// thread is cheaper than the hop to a worker and back.
bool runs_inline(std::string_view command) {
  return command.starts_with("plugin:app|");
}

}  // namespace

void Bridge::dispatch(std::string_view message, const Sender& sender, Reply reply) {
  // Refusals are answered at once; they carry no call id as the relay still waits on them.
  const auto refuse = [&reply](std::string text) { reply(0, std::unexpected(error_value(std::move(text)))); };
  if (message.size() > kMaxMessageBytes) return refuse("invalid page command: longer than 64 MiB");

  // The header is the relay's own: a page script cannot reach it or forge its token.
  std::string_view rest = message;
  const auto token = take_line(rest);
  const auto call_text = take_line(rest);
  const auto url = take_line(rest);
  if (!token || !call_text || !url) return refuse("invalid page command: no sender");
  if (sender.document == 0 || sender.token.empty() || !same_key(*token, sender.token))
    return refuse("the calling page has gone");
  const auto call = call_id(*call_text);
  if (!call) return refuse("invalid page command: no call id");

  const auto inner = app_.lock();
  if (!inner) return refuse("the application has gone");

  // Before parsing: nlohmann's dump and copies recurse.
  if (json_depth(rest) > kMaxArgsDepth + 1)
    return refuse("invalid page command: arguments nest deeper than " + std::to_string(kMaxArgsDepth) +
                  " levels");
  json parsed = json::parse(rest, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return refuse("invalid page command: not a JSON object");
  const auto key = parsed.find("key");
  if (key == parsed.end() || !key->is_string() ||
      !same_key(key->get_ref<const std::string&>(), inner->invoke_key))
    return refuse("invalid invoke key");
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return refuse("invalid page command: `cmd` must be a non-empty string");
  if (cmd->get_ref<const std::string&>().size() > kMaxCommandBytes)
    return refuse("invalid page command: `cmd` is longer than " + std::to_string(kMaxCommandBytes) +
                  " bytes");
  json args = json::object();
  if (const auto given = parsed.find("args"); given != parsed.end() && !given->is_null()) {
    if (!given->is_object()) return refuse("invalid page command: `args` must be an object");
    args = std::move(*given);
  }
  std::string command = cmd->get<std::string>();

  // The caller is the document that sent the message, and it must still be the one the web view
  // has committed: a URL the web view reports while another load is pending proves nothing.
  const auto& set = inner->context.permissions;
  const auto sent_from = util::parse_url(*url);
  const auto shown = util::parse_url(sender.committed_url);
  // A page whose address is no URL matches no grant.
  if (!sent_from || !shown || !same_origin(*sent_from, *shown))
    return refuse(acl::not_allowed_message(command));
  const acl::Caller caller = acl::classify_caller(*sent_from, acl::kBuiltinScheme, acl::kBuiltinHost);
  const acl::Caller committed = acl::classify_caller(*shown, acl::kBuiltinScheme, acl::kBuiltinHost);
  std::expected<acl::CommandAccess, std::string> access;
  {
    const std::lock_guard lock(set_mutex_);
    access = acl::check_command(set, command, sender.window.label(), sender.webview_label, caller);
    if (access && *url != sender.committed_url) {
      if (auto also =
              acl::check_command(set, command, sender.window.label(), sender.webview_label, committed);
          !also)
        access = std::unexpected(std::move(also.error()));
    }
  }
  if (!access) return refuse(std::move(access.error()));

  const bool at_once = runs_inline(command);
  auto respond = answer_once(
      [reply = std::move(reply), id = *call](shell::CommandResult result) { reply(id, std::move(result)); });
  shell::Invoke invoke{
      .command = std::move(command),
      .args = std::move(args),
      .window = sender.window,
      .webview_label = sender.webview_label,
      .page_url = std::string(*url),
      .document = sender.document,
      .local = std::holds_alternative<acl::LocalCaller>(caller),
      .app = shell::App(inner),
      .access = std::move(*access),
      .respond = std::move(respond),
  };
  // The registry outlives the call: the invoke holds the application.
  auto run = [&commands = inner->commands](shell::Invoke& admitted) {
    try {
      commands.run(admitted);
    } catch (const std::exception& e) {
      admitted.respond(std::unexpected(error_value("command " + admitted.command + " failed: " + e.what())));
    } catch (...) {
      admitted.respond(std::unexpected(error_value("command " + admitted.command + " failed")));
    }
  };
  if (at_once) return run(invoke);
  pool_.submit([run, invoke = std::move(invoke)]() mutable { run(invoke); });
}

}  // namespace velkora::bridge
