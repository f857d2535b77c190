// The page side of the bridge, in the top frame's own world at document start: publishes
// window.__VELKORA_IPC__ and talks to the relay through "velkora:*" CustomEvents.
// Native code fills in the invoke key.
(() => {
  const KEY = __KEY__;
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
