// The file-system and opener commands from a real page of the local server, through the bridge,
// with the application's own context and plugins.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "tests/e2e/bridge/page_prelude.hpp"
#include "tests/support/display.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test gets a local server on port 3000 serving /page, a virtual display, an isolated home
// and a data directory without desktop entries; run() starts the bridge driver on them and parses
// its one line of output as JSON.
class FsOpenerBridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links every entry of /usr/share except applications into no_apps_, so the rest of the
    // system's shared data stays reachable while no desktop entry does.
    for (const auto& entry : fs::directory_iterator("/usr/share")) {
      if (entry.path().filename() != "applications")
        fs::create_directory_symlink(entry.path(), no_apps_.path() / entry.path().filename());
    }
    // The link opens in a new window (target _blank), which the opener test clicks to see where
    // the shell's link script sends it.
    server_.route("/page",
                  "<!doctype html><body>"
                  "<a id=\"out\" target=\"_blank\" href=\"https://example.com/from-link\">out</a></body>");
  }

  // Only the first test creates this folder; the fs calls with base_dir download resolve under it.
  fs::path downloads() const { return home_.path() / "home" / "Downloads"; }

  // Launches the driver with window label "main" and the prelude before the script, so `call` is
  // defined; a non-zero exit or output that is not JSON fails the test without stopping it.
  json run(const std::string& script) {
    auto env = home_.environment(display_);
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    // The system's shared data without its desktop entries: whatever the opener admits finds no
    // application to start here.
    env["XDG_DATA_DIRS"] = no_apps_.path().string();
    auto done = velkora::testing::run_to_end(
        {VELKORA_BRIDGE_DRIVER, "main", server_.url("/page"), kPrelude + script}, env, 90s);
    EXPECT_TRUE(done.status && WIFEXITED(*done.status) && WEXITSTATUS(*done.status) == 0)
        << velkora::testing::describe_status(done.status) << "\n"
        << done.err;
    // With exceptions off, bad output such as the driver's "error: ..." line becomes a discarded
    // value rather than a throw, so the next check reports both streams.
    json parsed = json::parse(done.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << done.out << "\n" << done.err;
    return parsed;
  }

  velkora::testing::HttpServer server_{3000};
  velkora::testing::VirtualDisplay display_;
  velkora::testing::IsolatedHome home_;
  velkora::testing::TempDir no_apps_;
};

TEST_F(FsOpenerBridgeE2E, PageWritesInsideVelkoraAndIsRefusedOutside) {
  fs::create_directories(downloads());
  const json result = run(R"JS(
const out = {};
out.before = await call('plugin:fs|exists', { path: 'Velkora', base_dir: 'download' });
out.mkdir = await call('plugin:fs|mkdir', { path: 'Velkora', base_dir: 'download' });
out.write = await call('plugin:fs|write_text_file',
                       { path: 'Velkora/from-page.txt', base_dir: 'download', contents: 'written by a page\n' });
out.append = await call('plugin:fs|write_text_file',
                        { path: 'Velkora/from-page.txt', base_dir: 'download', contents: 'more\n', append: true });
out.after = await call('plugin:fs|exists', { path: 'Velkora/from-page.txt', base_dir: 'download' });
out.up = await call('plugin:fs|write_text_file',
                    { path: 'Velkora/../escape.txt', base_dir: 'download', contents: 'x' });
out.sub = await call('plugin:fs|mkdir', { path: 'Velkora/a/b', base_dir: 'download', recursive: true });
out.read = await call('plugin:fs|read_text_file', { path: 'Velkora/from-page.txt', base_dir: 'download' });
return out;
)JS");
  // The folder does not exist yet; commands that return nothing settle to ok: null through the
  // prelude.
  EXPECT_EQ(result["before"], json({{"ok", false}}));
  EXPECT_EQ(result["mkdir"], json({{"ok", nullptr}}));
  EXPECT_EQ(result["write"], json({{"ok", nullptr}}));
  EXPECT_EQ(result["append"], json({{"ok", nullptr}}));
  EXPECT_EQ(result["after"], json({{"ok", true}}));
  const std::string escaped = (downloads() / "escape.txt").string();
  // The refusal names the resolved path: Velkora/../escape.txt under Downloads becomes
  // Downloads/escape.txt, outside Velkora.
  EXPECT_EQ(result["up"], json({{"err", "path " + escaped + " is not allowed by the file-system scope"}}));
  // A recursive mkdir is refused even for a path inside Velkora.
  EXPECT_EQ(result["sub"], json({{"err", "path " + (downloads() / "Velkora/a/b").string() +
                                             " is not allowed by the file-system scope"}}));
  // Reading is refused by the ACL before any path is looked at, unlike the scope refusals above.
  EXPECT_EQ(result["read"], json({{"err", "Command plugin:fs|read_text_file not allowed by ACL"}}));

  // Both writes are present in order, so append: true added to the file rather than replacing it.
  std::ifstream in(downloads() / "Velkora" / "from-page.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "written by a page\nmore\n");
  EXPECT_FALSE(fs::exists(escaped));
  EXPECT_FALSE(fs::exists(downloads() / "Velkora" / "a"));
}

TEST_F(FsOpenerBridgeE2E, OpenerChecksUrlsAndItsScriptTakesNewWindowLinks) {
  const json result = run(R"JS(
const out = {};
out.js = await call('plugin:opener|open_url', { url: 'javascript:alert(1)' });
out.file = await call('plugin:opener|open_url', { url: 'file:///etc/passwd' });
out.https = await call('plugin:opener|open_url', { url: 'https://example.com/' });
out.missing = await call('plugin:opener|reveal_item_in_dir', { path: '/no/such/item' });
// The link-click script, injected by the shell, sends the link to open_url.
const sent = [];
addEventListener('velkora:invoke', (e) => sent.push(JSON.parse(e.detail.slice(e.detail.indexOf(':') + 1))));
const click = new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
out.notCancelled = document.getElementById('out').dispatchEvent(click);
out.sent = sent.map((m) => ({ cmd: m.cmd, args: m.args }));
out.location = location.pathname;
return out;
)JS");
  EXPECT_EQ(result["js"], json({{"err", "url javascript:alert(1) is not allowed by the opener scope"}}));
  // Unlike these two, https passes the scope and only then fails at the desktop.
  EXPECT_EQ(result["file"], json({{"err", "url file:///etc/passwd is not allowed by the opener scope"}}));
  // Admitted, then handed to the desktop, which has no application for it here.
  EXPECT_TRUE(
      result["https"]["err"].get<std::string>().starts_with("no handler could open https://example.com/"))
      << result["https"];
  EXPECT_EQ(result["missing"], json({{"err", "no item at /no/such/item"}}));
  // dispatchEvent returns false, so the shell's link script cancelled the click; the pathname
  // check below confirms the page stayed put.
  EXPECT_EQ(result["notCancelled"], false);
  // The listener drops everything up to the first colon of the event detail and parses the rest,
  // leaving exactly one open_url message for the link's href.
  EXPECT_EQ(result["sent"], json::array({{{"cmd", "plugin:opener|open_url"},
                                          {"args", {{"url", "https://example.com/from-link"}}}}}));
  EXPECT_EQ(result["location"], "/page");
}

}  // namespace
