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

#include "platform/bridge/bridge.hpp"

namespace velkora::bridge {
namespace {

// A JSON text as a JavaScript string literal. U+2028 and U+2029 are valid in string literals
// since ES2019, but escaping them keeps the script valid for any parser; text a command got
// from outside may not be valid UTF-8, and the page gets U+FFFD for it.
std::string literal_of(const std::string& text) {
  std::string literal = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  for (std::size_t at = 0; (at = literal.find("\xE2\x80", at)) != std::string::npos;) {
    if (at + 2 < literal.size() && (literal[at + 2] == '\xA8' || literal[at + 2] == '\xA9')) {
      literal.replace(at, 3, literal[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      at += 6;
    } else {
      at += 2;
    }
  }
  return literal;
}

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string page_script(std::string_view invoke_key) {
  std::string script = "(() => {\nconst KEY = " + nlohmann::json(std::string(invoke_key)).dump() + ";\n";
  script += R"JS(
  if (Object.prototype.hasOwnProperty.call(window, "__VELKORA_IPC__")) return;
  // Taken now, so a page that replaces these later cannot break the bridge for itself.
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const fillRandom = Crypto.prototype.getRandomValues.bind(crypto);
  const words = new Uint32Array(2);
  const pending = new Map();
  const callbacks = new Map();
  let nextCall = 1;
  // "<id>:<JSON>" from the relay: the id and the parsed text, or nothing.
  const split = (event) => {
    const text = event.detail;
    if (typeof text !== "string") return null;
    const colon = text.indexOf(":");
    return colon < 1 ? null : [Number(text.slice(0, colon)), text.slice(colon + 1)];
  };
  listen.call(window, "velkora:reply", (event) => {
    const parts = split(event);
    const call = parts && pending.get(parts[0]);
    if (!call) return;
    pending.delete(parts[0]);
    let answer;
    try {
      answer = parse(parts[1]);
    } catch (e) {
      call.reject("invalid answer from the application");
      return;
    }
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
  });
  listen.call(window, "velkora:callback", (event) => {
    const parts = split(event);
    if (parts) ipc.runCallback(parts[0], parse(parts[1]));
  });
  const ipc = {
    invoke(cmd, args = {}) {
      return new Promise((resolve, reject) => {
        let body;
        try {
          body = stringify({ key: KEY, cmd, args });
        } catch (e) {
          reject("arguments of " + cmd + " are not JSON: " + e);
          return;
        }
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        dispatch.call(window, new Custom("velkora:invoke", { detail: id + ":" + body }));
      });
    },
    // Ids are random below 2^53, so no other page can name this page's callbacks by counting.
    callback(fn, once = false) {
      let id;
      do {
        fillRandom(words);
        id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
      } while (id === 0 || callbacks.has(id));
      callbacks.set(id, { fn, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, payload) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(payload);
    },
  };
  Object.defineProperty(window, "__VELKORA_IPC__", { value: Object.freeze(ipc), enumerable: false });
})();
)JS";
  return script;
}

// The relay sends each call with this document's token and its URL read at send time, and
// keeps at most LIMIT calls in flight, so a page flooding calls holds a bounded share of the
// application's attention. Calls wait for the token, which native code hands over once the
// document has been committed (before or after this script runs).
std::string relay_script(std::string_view transport) {
  std::string script = "(() => {\nconst MAX = " + std::to_string(kMaxMessageUnits) + ";\n";
  script += "  const handler = (() => { try { return ";
  script += transport;
  script += R"JS(; } catch (e) { return undefined; } })();
  if (!handler) return;
  const LIMIT = 256;
  let token = null;
  let inFlight = 0;
  let waiting = [];
  let next = 0;
  const reply = (id, text) => window.dispatchEvent(new CustomEvent("velkora:reply", { detail: id + ":" + text }));
  const fail = (id, error) => reply(id, JSON.stringify({ ok: false, error }));
  const settle = () => {
    --inFlight;
    pump();
  };
  const send = (id, body) => {
    ++inFlight;
    // Native code answers with the text of a rejection: the answer's JSON, or nothing when the
    // command answers later, through relay.answer.
    handler.postMessage(token + "\n" + id + "\n" + location.href + "\n" + body).then(
      () => {
        settle();
        fail(id, "invalid answer from the application");
      },
      (e) => {
        const text = e && typeof e.message === "string" ? e.message : String(e);
        if (text === "") return;
        settle();
        if (text[0] === "{") reply(id, text);
        else fail(id, text);
      });
  };
  const pump = () => {
    while (token !== null && inFlight < LIMIT && next < waiting.length) {
      const [id, body] = waiting[next];
      waiting[next++] = undefined;
      send(id, body);
    }
    if (next === waiting.length) {
      waiting = [];
      next = 0;
    }
  };
  window.addEventListener("velkora:invoke", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    if (colon < 1 || colon > 16 || !/^[0-9]+$/.test(text.slice(0, colon))) return;
    const id = text.slice(0, colon);
    if (text.length > MAX) return fail(id, "invalid page command: longer than 64 MiB");
    waiting.push([id, text.slice(colon + 1)]);
    pump();
  });
  const relay = {
    adopt(given) {
      token = given;
      pump();
    },
    answer(given, id, text) {
      if (given !== token) return;
      settle();
      reply(id, text);
    },
    run(given, handlerId, text) {
      if (given !== token) return;
      window.dispatchEvent(new CustomEvent("velkora:callback", { detail: handlerId + ":" + text }));
    },
  };
  Object.defineProperty(window, "__velkoraRelay", { value: Object.freeze(relay) });
  if (typeof window.__velkoraToken === "string") relay.adopt(window.__velkoraToken);
})();
)JS";
  return script;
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
