// The page side of the bridge. Requests and answers cross between the page's world and the
// relay's isolated world as CustomEvents carrying text: "<id>:<JSON>". Only the relay can reach
// the message handler, and it lives in top frames only, so sub-frames and the page's world
// never touch native code directly.
//
// What the invoke key and the isolated world protect, and what they do not: the events travel
// through the page's own DOM, so any script of the page (its own, or one it included) can read
// every request, the invoke key among them, with a capture listener, and can forge answers to
// its own pending calls and callback runs in its own page. The key only keeps pages that never
// ran in this document (another site, a sub-frame) from making up requests. What the page
// cannot reach is the relay's world: its token for this document, its `location`, and the
// message handler. Native code judges every call by that token and the document's own URL, so
// a page gains nothing by forging or replaying requests beyond what its own origin may do.
#include <nlohmann/json.hpp>

#include "embedded/page_side_js.hpp"
#include "embedded/relay_js.hpp"
#include "platform/bridge/bridge.hpp"
#include "platform/util/script_template.hpp"

namespace velkora::bridge {
namespace {

// A JSON text as a JavaScript string literal; text a command got from outside may not be
// valid UTF-8, and the page gets U+FFFD for it.
std::string literal_of(const std::string& text) {
  return util::js_literal(nlohmann::json(text));
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_script(std::string_view invoke_key) {
  return util::fill_script(embedded::page_side_js,
                           {util::ScriptValue::literal("__KEY__", std::string(invoke_key))});
}

// The relay sends each call with this document's token and its URL read at send time, and
// keeps at most 256 calls in flight, so a page flooding calls holds a bounded share of the
// application's attention. Calls wait for the token, which native code hands over once the
// document has been committed (before or after this script runs).
std::string relay_script(std::string_view transport) {
  return util::fill_script(embedded::relay_js, {util::ScriptValue::literal("__MAX_UNITS__", kMaxMessageUnits),
                                                util::ScriptValue::expression("__TRANSPORT__", transport)});
}

// Tokens are hex, so they need no quoting beyond the quotes.
std::string relay_adopt_script(std::string_view token) {
  const std::string quoted = "\"" + std::string(token) + "\"";
  return "window.__velkoraRelay ? window.__velkoraRelay.adopt(" + quoted +
         ") : (window.__velkoraToken = " + quoted + ")";
}

std::string answer_text(const shell::CommandResult& result) {
  return json_text(result ? nlohmann::json{{"ok", true}, {"value", *result}}
                          : nlohmann::json{{"ok", false}, {"error", result.error()}});
}

std::string relay_answer_script(std::string_view token, CallId call, const shell::CommandResult& result) {
  return "window.__velkoraRelay && window.__velkoraRelay.answer(\"" + std::string(token) + "\", " +
         std::to_string(call) + ", " + literal_of(answer_text(result)) + ")";
}

std::string relay_callback_script(std::string_view token, std::uint64_t handler,
                                  const nlohmann::json& payload) {
  return "window.__velkoraRelay && window.__velkoraRelay.run(\"" + std::string(token) + "\", " +
         std::to_string(handler) + ", " + literal_of(json_text(payload)) + ")";
}

}  // namespace velkora::bridge
