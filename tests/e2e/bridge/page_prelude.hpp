#pragma once
// Put before a script run in a page: `ipc` is the bridge's page interface, and `call` settles a
// command into {"ok": value} or {"err": error value}, so a script reports both sides.
constexpr const char* kPrelude = R"JS(
const ipc = window.__VELKORA_IPC__;
const settle = (p) => p.then((v) => ({ ok: v === undefined ? null : v }), (e) => ({ err: e }));
const call = (cmd, args) => settle(ipc.invoke(cmd, args));
)JS";
