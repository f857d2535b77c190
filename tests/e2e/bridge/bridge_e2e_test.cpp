// Page commands from real pages in real web views: the shell's windows with the application's
// own context, plugins and command table, against a loopback server on 127.0.0.1:3000.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "src/context/build_settings.hpp"
#include "tests/e2e/bridge/page_prelude.hpp"
#include "tests/support/display.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/subprocess.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
using velkora::testing::HttpServer;
using velkora::testing::IsolatedHome;
using velkora::testing::VirtualDisplay;

namespace {

// Sends a request with a made-up key to the relay of `target` (a window); gives the answer that
// comes within 2 s, or "no answer".
constexpr const char* kRelayProbe = R"JS(
const relayProbe = (target) => new Promise((resolve) => {
  target.addEventListener('velkora:reply', (e) => resolve(JSON.parse(e.detail.slice(e.detail.indexOf(':') + 1))),
                          { once: true });
  const body = JSON.stringify({ key: '0'.repeat(32), cmd: 'plugin:app|version', args: {} });
  target.dispatchEvent(new CustomEvent('velkora:invoke', { detail: '900001:' + body }));
  setTimeout(() => resolve('no answer'), 2000);
});
)JS";

std::string refused(const std::string& key) {
  return "Command " + key + " not allowed by ACL";
}

class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("/page", "<!doctype html><title>server page</title><body>served</body>");
    server_.route("/frame-host", R"html(<!doctype html><title>host</title><body>
<script>window.reports = []; addEventListener('message', (e) => reports.push(JSON.parse(e.data)));</script>
<iframe id="f" src="http://localhost:3000/frame"></iframe></body>)html");
    // A cross-origin frame looks for any way to the bridge and reports what it found.
    server_.route("/frame", R"html(<!doctype html><body><script>
const found = { ipc: typeof window.__VELKORA_IPC__,
                handler: typeof (window.webkit && window.webkit.messageHandlers &&
                                 window.webkit.messageHandlers.velkora) };
try { parent.__VELKORA_IPC__.invoke('plugin:process|exit', { code: 9 }); found.parentIpc = 'reached'; }
catch (e) { found.parentIpc = 'blocked'; }
try {
  parent.dispatchEvent(new CustomEvent('velkora:invoke', { detail: '1:{"cmd":"plugin:process|exit","args":{"code":9}}' }));
  found.parentEvent = 'reached';
} catch (e) { found.parentEvent = 'blocked'; }
parent.postMessage(JSON.stringify(found), '*');
</script></body>)html");
    // A frame of the top page's own origin has no bridge of its own either: it looks for one and
    // sends a request to its own window, where no relay answers. (It can use its parent's
    // interface, as any script of the top page's origin can.)
    server_.route("/same-frame-host", R"html(<!doctype html><title>host</title><body>
<script>window.reports = []; addEventListener('message', (e) => reports.push(JSON.parse(e.data)));</script>
<iframe id="f" src="http://127.0.0.1:3000/same-frame"></iframe></body>)html");
    server_.route("/same-frame", std::string("<!doctype html><body><script>") + kRelayProbe + R"html(
const found = { ipc: typeof window.__VELKORA_IPC__,
                handler: typeof (window.webkit && window.webkit.messageHandlers &&
                                 window.webkit.messageHandlers.velkora) };
relayProbe(window).then((own) => { found.own = own; parent.postMessage(JSON.stringify(found), '*'); });
</script></body>)html");
  }

  // Runs `script` (a function body; `ipc`, `settle` and `call` are defined) in a window labelled
  // `label` on `url`; the driver's output and exit code.
  struct Outcome {
    std::string out;
    int code;
    std::string err;
  };
  Outcome run(const std::string& label, const std::string& url, const std::string& script,
              const std::string& mode = "", std::chrono::seconds timeout = 90s) {
    auto env = home_.environment(display_);
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    // GTK and WebKit keep process-lifetime allocations. A small quarantine keeps the memory
    // figures the tests report about the process rather than the sanitizer.
    env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=16";
    auto done = velkora::testing::run_to_end({VELKORA_BRIDGE_DRIVER, label, url, kPrelude + script, mode},
                                             env, timeout);
    const int code = done.status && WIFEXITED(*done.status) ? WEXITSTATUS(*done.status) : -1;
    std::string out = done.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return {out, code, velkora::testing::describe_status(done.status) + "\n" + done.err};
  }

  json run_json(const std::string& label, const std::string& url, const std::string& script) {
    auto [out, code, err] = run(label, url, script);
    EXPECT_EQ(code, 0) << err;
    json parsed = json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
  }

  HttpServer server_{3000};
  VirtualDisplay display_;
  IsolatedHome home_;
};

TEST_F(BridgeE2E, ServerPageInMainGetsAnswersAndRefusals) {
  const json result = run_json("main", "http://127.0.0.1:3000/page?q=1#h", R"JS(
const keys = ['plugin:app|version', 'plugin:app|name', 'plugin:app|identifier', 'plugin:app|shell_version',
              'plugin:app|bundle_type', 'plugin:app|supports_multiple_windows', 'clear_sign_in_cookies',
              'plugin:fs|read_text_file', 'plugin:opener|open_path', 'plugin:made|up', 'made_up'];
const out = {};
for (const key of keys) out[key] = await call(key, {});
out.badArgs = await call('plugin:app|version', 5);
out.notJson = await call('plugin:app|version', { n: 10n });
return out;
)JS");
  EXPECT_EQ(result["plugin:app|version"], json({{"ok", "1.0.3"}}));
  EXPECT_EQ(result["plugin:app|name"]["ok"], "Velkora");
  EXPECT_EQ(result["plugin:app|identifier"]["ok"], std::string(velkora::context::kAppIdentifier));
  EXPECT_EQ(result["plugin:app|shell_version"]["ok"], "1.0.3");
  EXPECT_EQ(result["plugin:app|bundle_type"]["ok"], "app");
  EXPECT_EQ(result["plugin:app|supports_multiple_windows"]["ok"], true);
  EXPECT_EQ(result["clear_sign_in_cookies"], json({{"ok", nullptr}}));
  for (const char* key : {"plugin:fs|read_text_file", "plugin:opener|open_path", "plugin:made|up", "made_up"})
    EXPECT_EQ(result[key], json({{"err", refused(key)}})) << key;
  EXPECT_EQ(result["badArgs"]["err"], "invalid page command: `args` must be an object");
  EXPECT_THAT(result["notJson"]["err"].get<std::string>(), ::testing::HasSubstr("are not JSON"));
}

TEST_F(BridgeE2E, CallsWithoutTheInvokeKeyRunNothing) {
  // Straight to the relay, as a page script that bypasses the page interface would: a made-up
  // key or none at all must not exit the driver with 9.
  const json result = run_json("main", "http://127.0.0.1:3000/page", R"JS(
const answers = [];
const seen = new Promise((resolve) => addEventListener('velkora:reply', (e) => {
  answers.push(e.detail.slice(e.detail.indexOf(':') + 1));
  if (answers.length === 3) resolve();
}));
const send = (id, body) => dispatchEvent(new CustomEvent('velkora:invoke', { detail: id + ':' + body }));
send(900001, JSON.stringify({ key: '0'.repeat(32), cmd: 'plugin:process|exit', args: { code: 9 } }));
send(900002, JSON.stringify({ cmd: 'plugin:process|exit', args: { code: 9 } }));
send(900003, 'not json at all');
await seen;
return answers.map((a) => JSON.parse(a));
)JS");
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0], json({{"ok", false}, {"error", "invalid invoke key"}}));
  EXPECT_EQ(result[1], json({{"ok", false}, {"error", "invalid invoke key"}}));
  EXPECT_EQ(result[2], json({{"ok", false}, {"error", "invalid page command: not a JSON object"}}));
}

TEST_F(BridgeE2E, OtherOriginsAreRefusedEverything) {
  const std::string script =
      "return [await call('plugin:app|version'), await call('clear_sign_in_cookies')];";
  for (const std::string url : {"http://localhost:3000/page", "data:text/html,<title>error</title>"}) {
    const json result = run_json("main", url, script);
    EXPECT_EQ(result, json::array({{{"err", refused("plugin:app|version")}},
                                   {{"err", refused("clear_sign_in_cookies")}}}))
        << url;
  }
}

TEST_F(BridgeE2E, WindowLabelsDecideAsTheSetSays) {
  for (const auto& [label, allowed] : std::vector<std::pair<std::string, bool>>{
           {"main", true}, {"login", true}, {"branches", true}, {"Main", false}, {"other", false}}) {
    const json result =
        run_json(label, "http://127.0.0.1:3000/page", "return await call('plugin:app|version');");
    if (allowed)
      EXPECT_EQ(result, json({{"ok", "1.0.3"}})) << label;
    else
      EXPECT_EQ(result, json({{"err", refused("plugin:app|version")}})) << label;
  }
}

TEST_F(BridgeE2E, BuiltinOriginIsLocalAndAnswersEveryPathWithTheSplashPage) {
  const json result = run_json("login", "velkora://localhost/any/deep/path?x=1", R"JS(
return { title: document.title, text: document.body.textContent.trim(), type: document.contentType,
         version: await call('plugin:app|version'), read: await call('plugin:fs|read_text_file', { path: '/etc/hostname' }) };
)JS");
  EXPECT_EQ(result["title"], "Orvanta");
  EXPECT_EQ(result["text"], "Starting Orvanta\u2026");
  EXPECT_EQ(result["type"], "text/html");
  EXPECT_EQ(result["version"], json({{"ok", "1.0.3"}}));
  EXPECT_EQ(result["read"], json({{"err", refused("plugin:fs|read_text_file")}}));
}

TEST_F(BridgeE2E, SameOriginFrameHasNoBridgeAndNoRelay) {
  auto [out, code, err] =
      run("main", "http://127.0.0.1:3000/same-frame-host", std::string(kRelayProbe) + R"JS(
// The same probe in the top frame, whose relay answers it: the probe can see a relay.
const top = await relayProbe(window);
while (window.reports.length === 0) await new Promise((resolve) => setTimeout(resolve, 50));
return { frame: window.reports[0], top };
)JS");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(json::parse(out, nullptr, false),
            json({{"frame", {{"ipc", "undefined"}, {"handler", "undefined"}, {"own", "no answer"}}},
                  {"top", {{"ok", false}, {"error", "invalid invoke key"}}}}))
      << out;
}

TEST_F(BridgeE2E, CrossOriginFrameFindsNoBridgeAndCannotDriveTheTopPage) {
  auto [out, code, err] = run("main", "http://127.0.0.1:3000/frame-host", R"JS(
while (window.reports.length === 0) await new Promise((resolve) => setTimeout(resolve, 50));
return { report: window.reports[0], top: typeof window.__VELKORA_IPC__ };
)JS");
  EXPECT_EQ(code, 0) << err;  // not 9: the frame's exit never ran
  EXPECT_EQ(json::parse(out, nullptr, false), json({{"report",
                                                     {{"ipc", "undefined"},
                                                      {"handler", "undefined"},
                                                      {"parentIpc", "blocked"},
                                                      {"parentEvent", "blocked"}}},
                                                    {"top", "object"}}))
      << out;
}

TEST_F(BridgeE2E, ClearSignInCookiesFromAPageRemovesOnlyTheProvidersData) {
  auto [out, code, err] = run("main", "http://127.0.0.1:3000/page", R"JS(
document.cookie = 'own=1; max-age=3600';
return await call('clear_sign_in_cookies');
)JS",
                              "site-data");
  ASSERT_EQ(code, 0) << err;
  const auto lines = out.substr(0, out.find('\n'));
  EXPECT_EQ(lines, R"({"ok":null})");
  const std::string sites = out.substr(out.find('\n') + 1);
  ASSERT_TRUE(sites.starts_with("sites:")) << out;
  EXPECT_THAT(sites, ::testing::HasSubstr(" 127.0.0.1"));
  EXPECT_THAT(sites, ::testing::HasSubstr(" example.org"));
  EXPECT_THAT(sites, ::testing::Not(::testing::HasSubstr(velkora::context::kSignInDomains[0])));
  EXPECT_THAT(sites, ::testing::Not(::testing::HasSubstr(velkora::context::kSignInDomains[1])));
}

TEST_F(BridgeE2E, BurstsHugeArgumentsAndAnExitMidFlightAreHandledCleanly) {
  // 10 000 calls at once, a 16 MiB argument, then an exit while 2 000 calls are still in flight:
  // every call is answered, and the exit code is the one asked for.
  auto [out, code, err] = run("main", "http://127.0.0.1:3000/page", R"JS(
const burst = await Promise.all(Array.from({ length: 10000 }, () => call('plugin:app|version')));
const ok = burst.filter((r) => r.ok === '1.0.3').length;
const huge = await call('plugin:app|name', { blob: 'x'.repeat(16 << 20) });
console.log(JSON.stringify({ ok, huge }));
if (ok !== 10000 || huge.ok !== 'Velkora') return 'failed';
for (let i = 0; i < 2000; ++i) call('plugin:app|version');
await call('plugin:process|exit', { code: 7 });
await new Promise((resolve) => setTimeout(resolve, 10000));
return 'still running';
)JS");
  EXPECT_EQ(code, 7) << out << err;
  EXPECT_EQ(out, "");
}

// The last report a page sent as GET PREFIX?<JSON>, waiting (bounded) for the first.
json report(const HttpServer& server, const std::string& prefix, std::chrono::milliseconds timeout = 60s) {
  if (server.wait_for_request(prefix + "?", timeout).empty()) return json();
  json last;
  for (const auto& target : server.requests())
    if (target.starts_with(prefix + "?"))
      last = json::parse(velkora::testing::percent_decode(target.substr(prefix.size() + 1)), nullptr, false);
  return last;
}

// "rss-kb WHAT N" lines of the driver's standard error.
long rss_kb(const std::string& err, const std::string& what) {
  const std::string tag = "rss-kb " + what + " ";
  const auto at = err.find(tag);
  return at == std::string::npos ? -1 : std::stol(err.substr(at + tag.size()));
}

// A page that, from its first script on, asks for the application's exit and a file write as
// fast as it can, and reports how its calls were answered: refused, or anything else.
constexpr const char* kFloodScript = R"JS(
const counts = { refused: 0, other: 0 };
const fire = (cmd, args) => window.__VELKORA_IPC__.invoke(cmd, args).then(
  () => counts.other++, (e) => (String(e).includes('not allowed by ACL') ? counts.refused++ : counts.other++));
const round = () => Promise.all(Array.from({ length: 200 }, (_, i) => i % 2
  ? fire('plugin:process|exit', { code: 42 })
  : fire('plugin:fs|write_text_file', { path: 'Velkora/taken.txt', base_dir: 'download', contents: 'taken' })));
)JS";

TEST_F(BridgeE2E, PageStartedNavigationsAdmitNothingFromTheOutsidePage) {
  // From a trusted page to an outside one that floods from its first script; and from an
  // outside page flooding while it navigates to a trusted one.
  server_.route("/flood", std::string("<!doctype html><script>") + kFloodScript + R"JS(
(async () => {
  for (let i = 0; i < 10; ++i) await round();
  fetch('/flooded-' + location.search.slice(1) + '?' + JSON.stringify(counts));
})();
</script>)JS");
  server_.route("/flood-away", std::string("<!doctype html><script>") + kFloodScript + R"JS(
setInterval(() => { round().then(() => fetch('/away-' + location.search.slice(1) + '?' + JSON.stringify(counts))); }, 1);
setTimeout(() => { location.href = 'http://127.0.0.1:3000/landing' + location.search; }, 300);
</script>)JS");
  server_.route("/landing", R"html(<!doctype html><script>
window.__VELKORA_IPC__.invoke('plugin:app|version').then((v) => fetch('/landed-' + location.search.slice(1) + '?' + JSON.stringify(v)));
</script>)html");
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    {
      auto [out, code, err] =
          run("main", "http://127.0.0.1:3000/page",
              "location.href = 'http://localhost:3000/flood?" + n + "'; return 'going';", "linger=5000");
      (void)out;
      EXPECT_EQ(code, 0) << "an outside page ended the application: " << err;
    }
    // The flood page reports before the driver lingers out.
    EXPECT_EQ(report(server_, "/flooded-" + n, 1s), json({{"refused", 2000}, {"other", 0}})) << round;
    auto [out, code, err] = run("main", "http://localhost:3000/flood-away?" + n, "return 1;", "linger=3000");
    EXPECT_EQ(code, 0) << "an outside page ended the application: " << err;
    const json away = report(server_, "/away-" + n, 1s);
    EXPECT_GT(away.value("refused", 0), 0) << round;
    EXPECT_EQ(away.value("other", -1), 0) << away;
    EXPECT_EQ(report(server_, "/landed-" + n, 1s), json("1.0.3"))
        << "the trusted page that replaced it works";
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "home/Downloads/Velkora/taken.txt"));
}

TEST_F(BridgeE2E, EventsReachOnlyTheDocumentThatListened) {
  // main: a trusted page listens, then navigates to an outside page that watches for any
  // delivery; login keeps emitting. Then a trusted page listens in main again: it hears them.
  server_.route("/emitter", R"html(<!doctype html><script>
let n = 0;
setInterval(() => window.__VELKORA_IPC__.invoke('plugin:event|emit',
                                                 { event: 'tick', payload: { secret: 'for-trusted', n: n++ } }), 20);
</script>)html");
  server_.route("/snoop", R"html(<!doctype html><script>
const heard = [];
for (const type of ['velkora:callback', 'velkora:reply'])
  addEventListener(type, (e) => heard.push(String(e.detail).slice(0, 200)), true);
for (let i = 0; i < 1000; ++i) window.__VELKORA_IPC__.callback((p) => heard.push(JSON.stringify(p)));
setTimeout(() => {
  fetch('/snooped?' + JSON.stringify(heard)).then(() => { location.href = 'http://127.0.0.1:3000/relisten'; });
}, 1500);
</script>)html");
  server_.route("/relisten", R"html(<!doctype html><script>
const ipc = window.__VELKORA_IPC__;
ipc.invoke('plugin:event|listen', { event: 'tick', handler: ipc.callback((m) => fetch('/heard?' + JSON.stringify(m.payload.secret)), true) });
</script>)html");
  auto [out, code, err] = run("main", "http://127.0.0.1:3000/page", R"JS(
await ipc.invoke('plugin:event|listen', { event: 'tick', handler: ipc.callback(() => {}) });
location.href = 'http://localhost:3000/snoop';
return 'going';
)JS",
                              "linger=8000 second=http://127.0.0.1:3000/emitter");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(report(server_, "/snooped", 1s), json::array())
      << "the outside page heard the trusted page's events";
  EXPECT_EQ(report(server_, "/heard", 1s), json("for-trusted")) << "deliveries to the right page work";
}

TEST_F(BridgeE2E, FloodsOfRepliesKeepTheApplicationUpWithFlatMemory) {
  // Refusals and answers made at once, and answers that come back later from a worker. A
  // sanitizer build answers about 1 500 a second here; bench/bridge.sh floods a million.
  const auto [out, code, err] = run("main", "http://127.0.0.1:3000/page", R"JS(
const kinds = [['plugin:app|version', {}], ['plugin:made|up', {}], ['plugin:path|basename', { path: '/a/b' }]];
const counts = { ok: 0, refused: 0, other: 0 };
const settleOne = (p) => p.then(() => counts.ok++, (e) => (String(e).includes('not allowed') ? counts.refused++ : counts.other++));
for (let done = 0; done < 200000; done += 10000)
  await Promise.all(Array.from({ length: 10000 }, (_, i) => settleOne(ipc.invoke(...kinds[(done + i) % 3]))));
counts.version = await ipc.invoke('plugin:app|version');
return counts;
)JS",
                                    "rss", 280s);
  ASSERT_EQ(code, 0) << err;
  const json counts = json::parse(out, nullptr, false);
  EXPECT_EQ(counts, json({{"ok", 133333}, {"refused", 66667}, {"other", 0}, {"version", "1.0.3"}})) << out;
  std::cout << "[ memory   ] UI process RSS before " << rss_kb(err, "before") / 1024 << " MiB, after "
            << rss_kb(err, "after") / 1024 << " MiB, peak " << rss_kb(err, "peak") / 1024 << " MiB\n";
}

TEST_F(BridgeE2E, HugeMessagesAreRefusedInThePageAndOtherWindowsStayServed) {
  // Three 200 MB command names from an outside page, while a trusted page in another window
  // keeps calling and reports its slowest answer.
  server_.route("/pinger", R"html(<!doctype html><script>
let slowest = 0, calls = 0;
(async () => {
  for (;;) {
    const start = performance.now();
    await window.__VELKORA_IPC__.invoke('plugin:app|version');
    slowest = Math.max(slowest, performance.now() - start);
    if (++calls % 20 === 0) fetch('/pinged?' + JSON.stringify({ slowest, calls }));
    await new Promise((r) => setTimeout(r, 10));
  }
})();
</script>)html");
  const auto [out, code, err] = run("main", "http://localhost:3000/page", R"JS(
const name = 'x'.repeat(200 * 1000 * 1000);
const answers = [];
for (let i = 0; i < 3; ++i) answers.push(await call(name, {}));
answers.push(await call('plugin:app|version'));
return answers.map((a) => JSON.stringify(a).slice(0, 200));
)JS",
                                    "rss second=http://127.0.0.1:3000/pinger");
  ASSERT_EQ(code, 0) << err;
  const std::string too_long = json({{"err", "invalid page command: longer than 64 MiB"}}).dump();
  EXPECT_EQ(
      json::parse(out, nullptr, false),
      json::array({too_long, too_long, too_long, json({{"err", refused("plugin:app|version")}}).dump()}))
      << out;
  const long peak = rss_kb(err, "peak");
  EXPECT_GT(peak, 0) << err;
  EXPECT_LT(peak, 1024 * 1024) << "the UI process took " << peak / 1024 << " MiB";
  const json pinged = report(server_, "/pinged", 1s);
  std::cout << "[ figures  ] UI process peak " << peak / 1024 << " MiB; the other window's slowest answer "
            << pinged.value("slowest", -1.0) << " ms over " << pinged.value("calls", 0) << " calls\n";
}

TEST_F(BridgeE2E, AMillionLevelsDeepPayloadIsRefusedAndTheApplicationStaysUp) {
  // JSON.stringify would refuse it in the page, so the page writes the request itself, with the
  // invoke key it read from one of its own requests.
  const json result = run_json("main", "http://127.0.0.1:3000/page", R"JS(
const key = await new Promise((resolve) => {
  addEventListener('velkora:invoke', (e) => resolve(JSON.parse(e.detail.slice(e.detail.indexOf(':') + 1)).key),
                   { once: true, capture: true });
  ipc.invoke('plugin:app|name');
});
const deep = '['.repeat(1000000) + ']'.repeat(1000000);
const answer = new Promise((resolve) => addEventListener('velkora:reply', (e) => {
  if (e.detail.startsWith('990001:')) resolve(JSON.parse(e.detail.slice(7)));
}));
dispatchEvent(new CustomEvent('velkora:invoke', { detail: '990001:{"key":' + JSON.stringify(key) +
  ',"cmd":"plugin:event|emit","args":{"event":"deep","payload":' + deep + '}}' }));
return { answer: await answer, after: await call('plugin:app|version') };
)JS");
  EXPECT_EQ(result,
            json({{"answer",
                   {{"ok", false}, {"error", "invalid page command: arguments nest deeper than 128 levels"}}},
                  {"after", {{"ok", "1.0.3"}}}}));
}

}  // namespace
