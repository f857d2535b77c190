// The page side of the bridge. Requests and answers cross between the page's world and the
// relay's isolated world as CustomEvents carrying text: "<id>:<JSON>". Only the relay can reach
// the message handler, and it lives in top frames only, so neither page scripts of sub-frames
// nor anything else in the page's world touches native code directly.
#include <nlohmann/json.hpp>

#include "platform/bridge/bridge.hpp"

namespace velkora::bridge {

std::string page_script(std::string_view invoke_key) {
  std::string script = "(() => {\nconst KEY = " + nlohmann::json(std::string(invoke_key)).dump() + ";\n";
  script += R"JS(
  if (Object.prototype.hasOwnProperty.call(window, "__VELKORA_IPC__")) return;
  // Taken now, so a page that replaces these later cannot break or observe the bridge's traffic.
  const dispatch = EventTarget.prototype.dispatchEvent;
  const listen = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const callbacks = new Map();
  let nextCall = 1;
  let nextCallback = 1;
  listen.call(window, "velkora:reply", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    const id = Number(text.slice(0, colon));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let answer;
    try {
      answer = parse(text.slice(colon + 1));
    } catch (e) {
      call.reject("invalid answer from the application");
      return;
    }
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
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
    callback(fn, once = false) {
      const id = nextCallback++;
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

std::string relay_script() {
  return R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS" +
         std::string(kMessageHandler) + R"JS(;
  if (!handler) return;
  window.addEventListener("velkora:invoke", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const colon = text.indexOf(":");
    if (colon < 1) return;
    const id = text.slice(0, colon);
    const answer = (reply) =>
      window.dispatchEvent(new CustomEvent("velkora:reply", { detail: id + ":" + reply }));
    handler.postMessage(text.slice(colon + 1)).then(answer, (e) =>
      answer(JSON.stringify({ ok: false, error: String((e && e.message) || e) })));
  });
})();
)JS";
}

}  // namespace velkora::bridge
