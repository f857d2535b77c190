// The relay, in the bridge's isolated world of the top frame at document start: the only
// script that can reach the message handler. Native code fills in the handler object (an
// expression the backend supplies) and the longest request, in UTF-16 units.
(() => {
  const MAX = __MAX_UNITS__;
  let handler = null;
  try {
    handler = __TRANSPORT__;
  } catch (e) {}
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
