#pragma once
// What pages create and refer to by id (images, menus and their items, tray icons): one table
// per page web view of each application, so a page reaches only its own entries, with ids unique
// in the process. A table goes, with everything in it, when its web view is destroyed.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace velkora::core {

using Rid = std::uint64_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // What it is, for error texts: "image", "menu", "tray icon" ...
  virtual std::string kind() const = 0;
};

class Resources : public std::enable_shared_from_this<Resources> {
 public:
  // The tables of the caller's application.
  static Resources& of(const shell::Invoke& invoke);
  static Resources& of(const shell::App& app);

  // The caller's window must still have its web view; else an error and nothing is kept.
  std::expected<Rid, nlohmann::json> add(const shell::Invoke& invoke, std::shared_ptr<Resource> resource);
  std::expected<std::shared_ptr<Resource>, nlohmann::json> find(const shell::Invoke& invoke, Rid rid) const;
  template <class T>
  std::expected<std::shared_ptr<T>, nlohmann::json> find_as(const shell::Invoke& invoke, Rid rid,
                                                            std::string_view what) const {
    auto found = find(invoke, rid);
    if (!found) return std::unexpected(found.error());
    auto typed = std::dynamic_pointer_cast<T>(*found);
    if (!typed)
      return std::unexpected(nlohmann::json("resource " + std::to_string(rid) + " (" + (*found)->kind() +
                                            ") is not " + std::string(what)));
    return typed;
  }
  // The caller's id of a resource it holds, if it holds it.
  std::optional<Rid> rid_of(const shell::Invoke& invoke, const Resource* resource) const;
  // The first of the caller's resources that `match` accepts.
  std::optional<Rid> find_if(const shell::Invoke& invoke,
                             const std::function<bool(const Resource&)>& match) const;
  std::expected<void, nlohmann::json> close(const shell::Invoke& invoke, Rid rid);
  // How many resources the web view labelled `label` holds (for tests and diagnostics).
  std::size_t count(std::string_view label) const;

 private:
  struct Owner {
    std::string label;
    std::weak_ptr<shell::WindowCore> window;
    std::map<Rid, std::shared_ptr<Resource>> entries;
  };
  // The caller's table; the lock is held.
  const Owner* owner_locked(const shell::Invoke& invoke) const;
  Owner* owner_locked(const shell::Invoke& invoke);
  void release(std::uint64_t owner);
  // The tables of the web view labelled `label`, which has gone.
  void release_page(std::string_view label);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Owner> owners_;
  std::uint64_t next_owner_ = 1;
};

// Argument helpers shared by the families that use resources.
std::expected<Rid, nlohmann::json> rid_arg(const nlohmann::json& args, std::string_view name);
// A page callback id (window.__VELKORA_IPC__.callback), when the argument is present.
std::expected<std::optional<std::int64_t>, nlohmann::json> handler_arg(const nlohmann::json& args,
                                                                       std::string_view name = "handler");

}  // namespace velkora::core
