// "resources": the table behind every resource id, and the command that closes one.
#include "platform/core/resources.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include "platform/core/family.hpp"
#include "platform/shell/backend.hpp"

namespace velkora::core {

Resources& Resources::of(const shell::Invoke& invoke) {
  return of(invoke.app);
}

Resources& Resources::of(const shell::App& app) {
  // The factory makes the set and subscribes it to page changes. The watcher holds only a weak
  // pointer, so it never keeps the set alive, and only a Closed change releases tables, so a
  // navigation keeps them.
  return *app.own_state<Resources>([&] {
    auto made = std::make_shared<Resources>();
    // A web view's tables go with it. Its window may close before its first table is made:
    // add() looks again once the table is in.
    app.backend().watch_pages(
        [weak = std::weak_ptr(made)](const std::string& label, shell::PageChange change) {
          if (auto resources = weak.lock(); resources && change == shell::PageChange::Closed)
            resources->release_page(label);
        });
    return made;
  });
}

const Resources::Owner* Resources::owner_locked(const shell::Invoke& invoke) const {
  if (!invoke.window) return nullptr;
  // An owner matches on both the web view label and the very window core, still alive. A closed
  // window's weak pointer locks to null, so a later window reusing the label never reaches the
  // earlier table.
  for (const auto& [serial, owner] : owners_) {
    if (owner.label == invoke.webview_label && owner.window.lock() == invoke.window->core()) return &owner;
  }
  return nullptr;
}

Resources::Owner* Resources::owner_locked(const shell::Invoke& invoke) {
  // The mutable overload reuses the const lookup; const is cast away only for an object reached
  // through a non-const this.
  return const_cast<Owner*>(std::as_const(*this).owner_locked(invoke));
}

std::expected<Rid, nlohmann::json> Resources::add(const shell::Invoke& invoke,
                                                  std::shared_ptr<Resource> resource) {
  if (!invoke.window) return std::unexpected(nlohmann::json("the command needs a calling window"));
  std::optional<std::uint64_t> fresh;
  Rid rid = 0;
  {
    std::lock_guard lock(mutex_);
    Owner* owner = owner_locked(invoke);
    if (!owner) {
      // Owner serials count up from 1 and are not reused, so release(serial) removes exactly this
      // table even if the same label later gets another one.
      fresh = next_owner_++;
      owner = &owners_[*fresh];
      owner->label = invoke.webview_label;
      owner->window = invoke.window->core();
    }
    // The counter is static, so rids are unique across every Resources set in the process, not
    // just this application. It starts at 1, matching rid_arg, which rejects ids below 1.
    static std::atomic<Rid> next_rid{1};
    rid = next_rid++;
    owner->entries.emplace(rid, std::move(resource));
  }
  // A window that closed before its table was in has told the page watchers already: the table
  // would outlive it. Its handle refuses work from the moment it closes, before they hear of it.
  if (fresh && !invoke.window->with_webview([](shell::NativeWebview*) {})) {
    release(*fresh);
    return std::unexpected(nlohmann::json("the calling window has closed"));
  }
  return rid;
}

std::expected<std::shared_ptr<Resource>, nlohmann::json> Resources::find(const shell::Invoke& invoke,
                                                                         Rid rid) const {
  std::lock_guard lock(mutex_);
  if (const Owner* owner = owner_locked(invoke)) {
    // Lookup is confined to the caller's own table, so another page's rid reads as missing, with
    // the same error text.
    if (auto it = owner->entries.find(rid); it != owner->entries.end()) return it->second;
  }
  return std::unexpected(nlohmann::json("no resource with id " + std::to_string(rid)));
}

std::optional<Rid> Resources::rid_of(const shell::Invoke& invoke, const Resource* resource) const {
  // Matches by address, so it finds the entry that holds this very object.
  return find_if(invoke, [&](const Resource& r) { return &r == resource; });
}

std::optional<Rid> Resources::find_if(const shell::Invoke& invoke,
                                      const std::function<bool(const Resource&)>& match) const {
  std::lock_guard lock(mutex_);
  if (const Owner* owner = owner_locked(invoke)) {
    for (const auto& [rid, resource] : owner->entries)
      if (match(*resource)) return rid;
  }
  return std::nullopt;
}

std::expected<void, nlohmann::json> Resources::close(const shell::Invoke& invoke, Rid rid) {
  std::shared_ptr<Resource> closed;  // released after the lock: a tray icon's removal may take work
  {
    std::lock_guard lock(mutex_);
    Owner* owner = owner_locked(invoke);
    if (!owner || !owner->entries.contains(rid))
      return std::unexpected(nlohmann::json("no resource with id " + std::to_string(rid)));
    // The entry is moved out before the erase, so its destructor runs only when `closed` leaves
    // scope, after the locked block has ended.
    closed = std::move(owner->entries.at(rid));
    owner->entries.erase(rid);
  }
  return {};
}

std::size_t Resources::count(std::string_view label) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [serial, owner] : owners_)
    if (owner.label == label) n += owner.entries.size();
  return n;
}

void Resources::release(std::uint64_t serial) {
  std::map<Rid, std::shared_ptr<Resource>> released;
  {
    std::lock_guard lock(mutex_);
    auto it = owners_.find(serial);
    if (it == owners_.end()) return;
    // `released` is declared outside the locked block, so the entries are destroyed after the
    // mutex is released.
    released = std::move(it->second.entries);
    owners_.erase(it);
  }
}

void Resources::release_page(std::string_view label) {
  std::vector<std::map<Rid, std::shared_ptr<Resource>>> released;  // released after the lock
  // The lock_guard is declared after `released`, so on return it unlocks first and the moved
  // entries are destroyed afterwards.
  std::lock_guard lock(mutex_);
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (it->second.label != label) {
      ++it;
      continue;
    }
    released.push_back(std::move(it->second.entries));
    it = owners_.erase(it);
  }
}

std::expected<Rid, nlohmann::json> rid_arg(const nlohmann::json& args, std::string_view name) {
  const auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 1)
    return fail(invalid_args(name, "expected a resource id"));
  return it->get<Rid>();
}

std::expected<std::optional<std::int64_t>, nlohmann::json> handler_arg(const nlohmann::json& args,
                                                                       std::string_view name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  // A missing or null handler means no handler. A present one must be a non-negative integer.
  if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
    return fail(invalid_args(name, "expected a callback id"));
  return it->get<std::int64_t>();
}

std::unique_ptr<shell::Plugin> make_resources_family() {
  return std::make_unique<Family>("resources",
                                  CommandTable{
                                      {"close",
                                       [](shell::Invoke& invoke) {
                                         auto rid = rid_arg(invoke.args, "rid");
                                         if (!rid) return invoke.respond(std::unexpected(rid.error()));
                                         // close runs on the calling thread under the resources
                                         // mutex and answers null on success.
                                         auto closed = Resources::of(invoke).close(invoke, *rid);
                                         if (!closed) return invoke.respond(std::unexpected(closed.error()));
                                         invoke.respond(nullptr);
                                       }},
                                  });
}

}  // namespace velkora::core
