#pragma once
// Callbacks that pages registered for events, kept per page: a listener goes with the document
// that made it, when a navigation replaces that document or its window closes, and reaches no
// other document in the meantime.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace velkora::core {

class PageListeners : public std::enable_shared_from_this<PageListeners> {
 public:
  struct Listener {
    std::uint64_t id = 0;
    std::string event;
    std::string page;           // the label of the window whose page registered it
    std::string target;         // the label its events are addressed to
    std::uint64_t handler = 0;  // the page's callback id
    shell::Window window{nullptr};
    std::uint64_t document = 0;  // the document that registered it: the only one it reaches
  };

  // Handles listen-like commands: checks the page and keeps the listener, on the main thread,
  // and answers its id. `event`, `target` and `handler` are already validated.
  void listen(shell::Invoke& invoke, std::string event, std::string target, std::uint64_t handler);
  // The caller's listeners of `event` that `match` picks are removed.
  template <class Match>
  void remove(std::string_view page, std::string_view event, Match match) {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_,
                  [&](const Listener& l) { return l.page == page && l.event == event && match(l); });
  }
  // The listeners of `event`; only those addressed to `target` when one is given.
  std::vector<Listener> find(std::string_view event, std::optional<std::string_view> target) const;
  void drop_page(std::string_view page);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
  const shell::detail::AppInner* followed_ = nullptr;  // main thread
};

// A page callback id: a whole number from 0 to 2^53.
std::expected<std::uint64_t, nlohmann::json> callback_id_arg(const nlohmann::json& args,
                                                             std::string_view name);

}  // namespace velkora::core
