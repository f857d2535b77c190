// The whole application in a bundle whose server lets the test drive the main window's page:
// page commands that end or restart the application.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "src/context/build_settings.hpp"
#include "src/server/readiness.hpp"
#include "tests/support/bundle_copy.hpp"
#include "tests/support/display.hpp"
#include "tests/support/loopback_http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velkora::testing::Subprocess;

namespace {

// Runs `script` in the page of the main window, retrying while no page polls yet.
json run_in_page(const std::string& script, std::chrono::seconds timeout = 60s) {
  // Each try posts the script to /api/run on port 3000 and allows 20 s for the reply. A missing or
  // empty reply means no page has picked the script up yet, so it sleeps 200 ms and tries again.
  // Parsing does not throw: a malformed reply comes back as a discarded value. Reaching the
  // deadline gives a null json, which fails any comparison with an expected reply.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (auto reply = velkora::testing::loopback_request("POST", "/api/run", script, 3000, 20s);
        reply && !reply->empty())
      return json::parse(*reply, nullptr, false);
    std::this_thread::sleep_for(200ms);
  }
  return json();
}

// The application copied into a bundle of its own, with the driveable server.
struct ControlledApp {
  velkora::testing::TempDir bundle;
  velkora::testing::VirtualDisplay display;
  velkora::testing::IsolatedHome home;
  // Built from bundle.path(), so `bundle` must stay declared above `copied`, because members are
  // initialised in declaration order. The driveable control.js is the server placed in the copied
  // bundle.
  fs::path copied = velkora::testing::copy_bundle(bundle.path(), VELKORA_EXECUTABLE, VELKORA_BUNDLE_DIR,
                                                  fs::path(VELKORA_FIXTURES_DIR) / "servers/control.js");

  std::string executable() const { return copied.string(); }
  std::map<std::string, std::string> env() const {
    auto e = home.environment(display);
    e["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    e["ASAN_OPTIONS"] = "detect_leaks=0";
    return e;
  }
  // Reads server.pid from the application's data folder inside the isolated home. A missing or
  // empty file gives -1, which the tests' ASSERT_GT rejects. Text that is not a number makes
  // std::stoi throw.
  pid_t server_pid() const {
    const auto data =
        home.path() / "home/Library/Application Support" / std::string(velkora::context::kAppIdentifier);
    const std::string text = velkora::testing::read_file(data / "server.pid");
    return text.empty() ? -1 : std::stoi(text);
  }
};

class AppCommandsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(velkora::server::port_in_use()) << "127.0.0.1:3000 is taken"; }
};

TEST_F(AppCommandsE2E, ExitFromAPageEndsWithItsCodeAfterKillingTheServer) {
  ControlledApp launch;
  Subprocess app({launch.executable()}, launch.env());
  // This first answer shows that a page is polling and that the IPC round trip works. Only after
  // it is server.pid read.
  ASSERT_EQ(run_in_page("return await window.__VELKORA_IPC__.invoke('plugin:app|version');"),
            json({{"ok", true}, {"value", "1.0.3"}}))
      << app.err();
  const pid_t server = launch.server_pid();
  ASSERT_GT(server, 0);
  (void)velkora::testing::loopback_request(
      "POST", "/api/run", "window.__VELKORA_IPC__.invoke('plugin:process|exit', { code: 7 }); return 1;",
      3000, 5s);
  // The reply to the exit request is ignored, because the application may end before it answers.
  // The exit status is checked instead: a normal exit with code 7, then the server process gone
  // within 5 s.
  const auto status = app.wait(30s);
  ASSERT_TRUE(status) << "the application did not exit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << velkora::testing::describe_status(status);
  EXPECT_TRUE(velkora::testing::wait_until_gone(server, 5s));
}

TEST_F(AppCommandsE2E, RestartFromAPageKillsTheServerAndANewInstanceBringsItBack) {
  ControlledApp launch;
  Subprocess app({launch.executable()}, launch.env());
  ASSERT_EQ(run_in_page("return 'ready';"), json({{"ok", true}, {"value", "ready"}})) << app.err();
  const pid_t old_server = launch.server_pid();
  ASSERT_GT(old_server, 0);
  (void)velkora::testing::loopback_request(
      "POST", "/api/run", "window.__VELKORA_IPC__.invoke('plugin:process|restart'); return 1;", 3000, 5s);
  // A restart ends the first instance with status 0 and its server must go. A new instance then
  // has to answer run_in_page on its own.
  const auto status = app.wait(30s);
  ASSERT_TRUE(status) << "the first instance did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << velkora::testing::describe_status(status);
  EXPECT_TRUE(velkora::testing::wait_until_gone(old_server, 5s));
  // The new instance is in the test's process group, so it goes with `app` at the end.
  EXPECT_EQ(run_in_page("return await window.__VELKORA_IPC__.invoke('plugin:app|name');"),
            json({{"ok", true}, {"value", "Velkora"}}));
  const pid_t new_server = launch.server_pid();
  EXPECT_GT(new_server, 0);
  // A different pid shows that a fresh server was started, not that the old one survived.
  EXPECT_NE(new_server, old_server);
  ::kill(-app.pid(), SIGTERM);
  // The SIGTERM above goes to the process group of app.pid(), which the minus sign selects. It has
  // to take the new instance's server down within 30 s.
  EXPECT_TRUE(velkora::testing::wait_until_gone(new_server, 30s));
}

// The start page redirects to an outside page that stops its own load, so the main window never
// finishes loading and the load-retry watchdog keeps loading the start URL; meanwhile the outside
// page asks for the exit and a file write as fast as it can. Each of its documents reports how
// its calls were answered: refused (as not allowed, or as from a page that has been replaced),
// or anything else.
constexpr const char* kStoppedOutsideServer = R"JS('use strict';
const http = require('http');
const token = process.env.VELKORA_LAUNCH_TOKEN || '';
const documents = new Map();
const outside = `<!doctype html><title>outside</title><script>
window.stop();
const doc = String(Math.random());
const counts = { sent: 0, refused: 0, other: 0 };
const fire = (cmd, args) => {
  counts.sent++;
  window.__VELKORA_IPC__.invoke(cmd, args).then(() => counts.other++,
    (e) => (/not allowed by ACL|the calling page has gone/.test(String(e)) ? counts.refused++ : counts.other++));
};
setInterval(() => {
  for (let i = 0; i < 20; ++i) {
    fire('plugin:process|exit', { code: 42 });
    fire('plugin:fs|write_text_file', { path: 'Velkora/taken.txt', base_dir: 'download', contents: 'taken' });
  }
  fetch('/report?doc=' + doc + '&counts=' + encodeURIComponent(JSON.stringify(counts)));
}, 5);
</script>`;
http.createServer((req, res) => {
  const url = new URL(req.url, 'http://' + req.headers.host);
  const json = (value) => {
    const body = JSON.stringify(value);
    res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
    res.end(body);
  };
  if (url.pathname === '/api/health') return json({ ok: true, launch: token });
  if (url.pathname === '/report') {
    try {
      documents.set(url.searchParams.get('doc'), JSON.parse(url.searchParams.get('counts')));
    } catch (e) {}
  }
  if (url.pathname === '/api/documents') return json([...documents.values()]);
  if (url.hostname === '127.0.0.1' && url.pathname === '/') {
    res.writeHead(302, { location: 'http://localhost:3000/outside' });
    return res.end();
  }
  res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
  res.end(url.pathname === '/outside' ? outside : '');
}).listen(3000, '127.0.0.1');
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
)JS";

// The bundle is put together here rather than through ControlledApp, because its server script is
// written into a temporary folder at run time.
TEST_F(AppCommandsE2E, AnOutsidePageGetsNothingWhileTheLoadRetryReloadsTheStartUrl) {
  velkora::testing::TempDir scripts;
  const fs::path server = scripts.path() / "server.js";
  velkora::testing::write_file(server, kStoppedOutsideServer);
  velkora::testing::TempDir bundle;
  velkora::testing::VirtualDisplay display;
  velkora::testing::IsolatedHome home;
  // The target folder exists in advance, so a permitted write to Velkora/taken.txt under the
  // download base would succeed. The file's absence at the end therefore means the write was
  // refused, not that its folder was missing.
  const fs::path downloads = home.path() / "home/Downloads/Velkora";
  fs::create_directories(downloads);
  const fs::path executable =
      velkora::testing::copy_bundle(bundle.path(), VELKORA_EXECUTABLE, VELKORA_BUNDLE_DIR, server);
  auto env = home.environment(display);
  env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  Subprocess app({executable.string()}, env);

  // Any failed request or non-array reply becomes an empty array, so the waiting loop below simply
  // keeps polling.
  const auto documents = [] {
    const auto text = velkora::testing::loopback_request("GET", "/api/documents", "", 3000, 10s);
    const json parsed = text ? json::parse(*text, nullptr, false) : json();
    return parsed.is_array() ? parsed : json::array();
  };
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && documents().empty()) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(documents().empty()) << "the outside page never ran: " << app.err();
  // Past the watchdog's last retry (six, 1.2 s apart).
  std::this_thread::sleep_for(9s);
  // A zero wait only polls. An empty result means the application is still running, which is the
  // expected case.
  const auto status = app.wait(0ms);
  EXPECT_FALSE(status) << "the outside page ended the application: "
                       << velkora::testing::describe_status(status);
  const json seen = documents();
  // Each reload of the start URL is redirected to /outside and creates a document with its own
  // random id. Two or more entries therefore show that the start URL was loaded again.
  EXPECT_GE(seen.size(), 2u) << "the start URL was not loaded again: " << seen;
  long refused = 0;
  for (const auto& counts : seen) {
    // The "other" count includes successes and any error that is not a refusal, and it must be 0
    // in every document. The summed refusals must be above 0, which shows the calls did reach the
    // bridge.
    EXPECT_EQ(counts["other"], 0) << seen;
    refused += counts["refused"].get<long>();
  }
  EXPECT_GT(refused, 0) << seen;
  EXPECT_FALSE(fs::exists(downloads / "taken.txt"));
  ::kill(-app.pid(), SIGTERM);
  // A status comes back only if the application ended within 30 s of the SIGTERM to its group.
  EXPECT_TRUE(app.wait(30s));
}

}  // namespace
