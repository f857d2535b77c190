// "event": pages listen for named events and emit them to every window or to one. A listener is
// a page callback (window.__VELKORA_IPC__.callback); an event reaches it as the payload
// {event, id, payload} of that callback, in the document that registered it only.
#include <cstdint>

#include "platform/core/family.hpp"
#include "platform/core/page_listeners.hpp"
#include "platform/core/target_window.hpp"

namespace velkora::core {
namespace {

using shell::CommandResult;

}  // namespace

namespace {

// A missing "payload" becomes JSON null, so listeners of an emit without one still get a callback
// with payload null.
nlohmann::json payload_of(const shell::Invoke& invoke) {
  const auto it = invoke.args.find("payload");
  return it == invoke.args.end() ? nlohmann::json() : *it;
}

// Each listener gets its own callback carrying the event name, that listener's id and the shared
// payload; an empty list sends nothing.
void deliver(const std::vector<PageListeners::Listener>& listeners, const std::string& event,
             const nlohmann::json& payload) {
  for (const auto& l : listeners) {
    // A window closing or navigating meanwhile drops it; its listeners go with it.
    l.window.run_callback(l.document, l.handler, {{"event", event}, {"id", l.id}, {"payload", payload}});
  }
}

// On success this lambda never responds itself: the invoke passes to PageListeners::listen, whose
// answer the page gets.
CommandFn listen(std::shared_ptr<PageListeners> listeners) {
  return [listeners](shell::Invoke& invoke) {
    auto event = name_arg(invoke.args, "event");
    if (!event) return invoke.respond(std::unexpected(event.error()));
    std::string target;
    // A "target" of null counts as absent. The listener then falls back to the calling window's
    // label, or to the empty string when the call came from no window.
    if (invoke.args.contains("target") && !invoke.args["target"].is_null()) {
      auto given = name_arg(invoke.args, "target");
      if (!given) return invoke.respond(std::unexpected(given.error()));
      target = std::move(*given);
    } else if (invoke.window) {
      target = invoke.window->label();
    }
    const auto handler = callback_id_arg(invoke.args, "handler");
    if (!handler) return invoke.respond(std::unexpected(handler.error()));
    listeners->listen(invoke, std::move(*event), std::move(target), *handler);
  };
}

// Removal is scoped to the calling window's label and matched by listener id. The answer is null
// whether or not anything matched.
CommandFn unlisten(std::shared_ptr<PageListeners> listeners) {
  return [listeners](shell::Invoke& invoke) {
    const auto event = name_arg(invoke.args, "event");
    if (!event) return invoke.respond(std::unexpected(event.error()));
    const auto id = callback_id_arg(invoke.args, "event_id");
    if (!id) return invoke.respond(std::unexpected(id.error()));
    // Without a calling window there is no label to scope the removal by, so the call is refused.
    if (!invoke.window)
      return invoke.respond(std::unexpected(nlohmann::json("the command has no calling window")));
    listeners->remove(invoke.window->label(), *event,
                      [&](const PageListeners::Listener& l) { return l.id == *id; });
    invoke.respond(nullptr);
  };
}

// nullopt as the target asks for the event's listeners whatever their target. The call answers
// null once deliver returns, however many listeners there were.
CommandFn emit(std::shared_ptr<PageListeners> listeners) {
  return [listeners](shell::Invoke& invoke) {
    const auto event = name_arg(invoke.args, "event");
    if (!event) return invoke.respond(std::unexpected(event.error()));
    deliver(listeners->find(*event, std::nullopt), *event, payload_of(invoke));
    invoke.respond(nullptr);
  };
}

// The target is checked before the event, so when both are bad the error names `target`.
CommandFn emit_to(std::shared_ptr<PageListeners> listeners) {
  return [listeners](shell::Invoke& invoke) {
    const auto target = name_arg(invoke.args, "target");
    if (!target) return invoke.respond(std::unexpected(target.error()));
    const auto event = name_arg(invoke.args, "event");
    if (!event) return invoke.respond(std::unexpected(event.error()));
    deliver(listeners->find(*event, *target), *event, payload_of(invoke));
    invoke.respond(nullptr);
  };
}

}  // namespace

// The four commands share one PageListeners, which is how emit and emit_to see what listen stored.
std::unique_ptr<shell::Plugin> make_event_family() {
  auto listeners = std::make_shared<PageListeners>();
  return std::make_unique<Family>("event", CommandTable{
                                               {"listen", listen(listeners)},
                                               {"unlisten", unlisten(listeners)},
                                               {"emit", emit(listeners)},
                                               {"emit_to", emit_to(listeners)},
                                           });
}

// Application events: pages may register for them; none fires on this platform, but the
// registrations live and go with their pages all the same.
CommandTable with_app_listener_commands(CommandTable commands) {
  // A store separate from the event family's, so event emit and emit_to never reach these
  // registrations.
  auto listeners = std::make_shared<PageListeners>();
  commands.emplace("register_listener", [listeners](shell::Invoke& invoke) {
    auto event = name_arg(invoke.args, "event");
    if (!event) return invoke.respond(std::unexpected(event.error()));
    const auto handler = callback_id_arg(invoke.args, "handler");
    if (!handler) return invoke.respond(std::unexpected(handler.error()));
    // The page learns nothing from the listener's id: it removes it by its handler.
    auto respond = std::move(invoke.respond);
    // Only a success is replaced by null; an error from listen passes through unchanged.
    invoke.respond = [respond](CommandResult result) { respond(result ? CommandResult(nullptr) : result); };
    // A call from no window registers under the empty label.
    const std::string page = invoke.window ? invoke.window->label() : std::string();
    listeners->listen(invoke, std::move(*event), page, *handler);
  });
  commands.emplace("remove_listener", [listeners](shell::Invoke& invoke) {
    const auto event = name_arg(invoke.args, "event");
    if (!event) return invoke.respond(std::unexpected(event.error()));
    const auto handler = callback_id_arg(invoke.args, "handler");
    if (!handler) return invoke.respond(std::unexpected(handler.error()));
    if (!invoke.window)
      return invoke.respond(std::unexpected(nlohmann::json("the command has no calling window")));
    // Matched by handler rather than by listener id, since the page was never told the id.
    listeners->remove(invoke.window->label(), *event,
                      [&](const PageListeners::Listener& l) { return l.handler == *handler; });
    invoke.respond(nullptr);
  });
  return commands;
}

}  // namespace velkora::core
