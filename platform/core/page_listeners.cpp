/*
 * Keeps page event listeners in one locked list, each tied to the window label, window handle and
 * document number of the page that registered it. listen hands its check-and-store step to the
 * main thread through answer_on_main_thread, and the first time that step runs for an application
 * it subscribes drop_page to that application's page changes. find returns copies, so callers can
 * deliver events without holding the lock, while remove, drop_page and size take the same mutex.
 */
#include "platform/core/page_listeners.hpp"

#include "platform/core/target_window.hpp"
#include "platform/shell/command.hpp"

namespace velkora::core {

void PageListeners::listen(shell::Invoke& invoke, std::string event, std::string target,
                           std::uint64_t handler) {
  if (!invoke.window)
    return invoke.respond(std::unexpected(nlohmann::json("the command has no calling window")));
  Listener listener{0,       std::move(event), invoke.window->label(), std::move(target),
                    handler, *invoke.window,   invoke.document};
  answer_on_main_thread(invoke,
                        [self = shared_from_this(), app = invoke.app,
                         listener = std::move(listener)]() mutable -> shell::CommandResult {
                          // followed_ is only read and written inside main-thread closures, so it
                          // needs no lock. Comparing it with the application's inner state
                          // subscribes once per application rather than once per listen call.
                          if (self->followed_ != app.inner().get()) {
                            self->followed_ = app.inner().get();
                            app.backend().watch_pages(
                                [weak = std::weak_ptr(self)](const std::string& label, shell::PageChange) {
                                  if (auto listeners = weak.lock()) listeners->drop_page(label);
                                });
                          }
                          // The page may have been replaced since it asked: its listener would outlive it.
                          if (listener.document == 0 || listener.window.document() != listener.document ||
                              !listener.window.with_webview([](shell::NativeWebview*) {}))
                            return std::unexpected(nlohmann::json("the calling page has gone"));
                          std::lock_guard lock(self->mutex_);
                          // Ids start at 1 and are handed out under the lock only after the page
                          // checks pass, so a refused listener uses up no id.
                          listener.id = self->next_id_++;
                          self->listeners_.push_back(listener);
                          return listener.id;
                        });
}

std::vector<PageListeners::Listener> PageListeners::find(std::string_view event,
                                                         std::optional<std::string_view> target) const {
  std::lock_guard lock(mutex_);
  std::vector<Listener> found;
  for (const auto& l : listeners_)
    if (l.event == event && (!target || l.target == *target)) found.push_back(l);
  return found;
}

void PageListeners::drop_page(std::string_view page) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.page == page; });
}

std::size_t PageListeners::size() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

std::expected<std::uint64_t, nlohmann::json> callback_id_arg(const nlohmann::json& args,
                                                             std::string_view name) {
  const auto it = args.find(name);
  // The unsigned branch accepts values up to and including 2^53, and the signed branch accepts any
  // non-negative signed integer.
  constexpr std::uint64_t most = std::uint64_t{1} << 53;
  if (it != args.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= most)
    return it->get<std::uint64_t>();
  if (it != args.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return shell::fail(shell::invalid_args(name, "expected a callback id"));
}

}  // namespace velkora::core
