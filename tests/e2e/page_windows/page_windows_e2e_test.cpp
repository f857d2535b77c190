// The whole application with a bundle server whose pages the test drives one by one: pages open
// windows, call the window commands on them and send each other events, under a window manager
// so that the X server's view of the windows can be checked too.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "src/context/build_settings.hpp"
#include "src/context/permissions.hpp"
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

namespace velkora::testing {
namespace {

const std::string kPrelude = "const ipc = window.__VELKORA_IPC__;\n";

class PageWindowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server::port_in_use()) << "127.0.0.1:3000 is taken";
    const fs::path executable = copy_bundle(bundle_.path(), VELKORA_EXECUTABLE, VELKORA_BUNDLE_DIR,
                                            fs::path(VELKORA_FIXTURES_DIR) / "servers/control.js");

    auto env = home_.environment(display_);
    wm_ = std::make_unique<Subprocess>(std::vector<std::string>{"openbox", "--sm-disable"}, env);
    bool managed = false;
    for (int i = 0; i < 200 && !managed; ++i) {
      managed = x_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
      if (!managed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(managed) << "the window manager did not start";
    // These two variables are set after the window manager was started, so only the application
    // gets them: WebKitGTK's DMA-BUF renderer is disabled and LeakSanitizer reports are turned
    // off.
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    app_ = std::make_unique<Subprocess>(std::vector<std::string>{executable.string()}, env);
  }

  // Runs an X client against the virtual display with only DISPLAY in its environment, bounded to
  // 20 s, and returns its standard output.
  std::string x_tool(const std::vector<std::string>& argv) {
    return run_to_end(argv, {{"DISPLAY", display_.name()}}, 20s).out;
  }

  // Runs `script` (an async function body) in the page showing `path`; {ok, value} or
  // {ok: false, error}, null when no such page answered in time.
  json run(const std::string& path, const std::string& script, std::chrono::seconds timeout = 60s) {
    // A page that has not loaded yet gives no reply or an empty one, so the request is retried
    // every 200 ms until the deadline. Unparsable JSON yields a discarded value rather than an
    // exception, and on timeout the result is null.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (auto reply = loopback_request("POST", "/api/run?page=" + path, kPrelude + script, 3000, 20s);
          reply && !reply->empty())
        return json::parse(*reply, nullptr, false);
      std::this_thread::sleep_for(200ms);
    }
    return json();
  }

  // The value of a command invoked from the page showing `path`, or its error as {"error": ...}.
  json invoke(const std::string& path, const std::string& key, const json& args = json::object()) {
    // The key is dumped as a JSON string, so quotes in it are escaped. Because a rejected invoke
    // is caught inside the page, run() still reports ok: true, and the value is either {value:
    // ...} or {error: ...}.
    const json result = run(path, "try { return { value: await ipc.invoke(" + json(key).dump() + ", " +
                                      args.dump() + ") }; } catch (e) { return { error: e }; }");
    // A failed or timed-out run is wrapped in {"failed": ...}, so it never equals the null, false
    // or object a test expects.
    if (!result.is_object() || !result.value("ok", false)) return {{"failed", result}};
    // A command result comes out of the value key; an error object has no value key and is
    // returned whole, e.g. {"error": "..."}.
    return result["value"].contains("value") ? result["value"]["value"] : result["value"];
  }

  // Repeats a query until it answers `expected` (bounded): window changes reach the X server,
  // and GTK, a little later.
  json poll(const std::string& path, const std::string& key, const json& args, const json& expected) {
    // The loop gives at most 100 tries 100 ms apart, plus each invoke's own time. The last answer
    // is returned either way, so a failed expectation shows what was actually seen.
    json last;
    for (int i = 0; i < 100; ++i) {
      last = invoke(path, key, args);
      if (last == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  // The X client window with this title, as xwininfo reports it; empty when there is none.
  std::map<std::string, std::string> x_window(const std::string& title) {
    // The title is anchored with ^ and $ so "Sign in" does not match longer titles. Only the first
    // window id xdotool prints is used.
    const std::string ids = x_tool({"xdotool", "search", "--name", "^" + title + "$"});
    std::map<std::string, std::string> info;
    if (ids.empty()) return info;
    const std::string id = ids.substr(0, ids.find('\n'));
    const std::string out = x_tool({"xwininfo", "-id", id});
    for (const char* field :
         {"Width", "Height", "Map State", "Absolute upper-left X", "Absolute upper-left Y"}) {
      std::smatch m;
      // Each field is matched as "Field: value", keeping the first non-space token, e.g. "Width:
      // 640" gives "640" and "Map State: IsViewable" gives "IsViewable".
      if (std::regex_search(out, m, std::regex(std::string(field) + ":\\s*(\\S+)"))) info[field] = m[1];
    }
    // The raw xprop line is kept; the test looks for atom names in it by substring.
    info["state"] = x_tool({"xprop", "-id", id, "_NET_WM_STATE"});
    return info;
  }

  // Members are destroyed in reverse order: the app, then the window manager, then the home,
  // display and bundle directory.
  TempDir bundle_;
  VirtualDisplay display_;
  IsolatedHome home_;
  std::unique_ptr<Subprocess> wm_;
  std::unique_ptr<Subprocess> app_;
};

TEST_F(PageWindowsE2E, PagesOpenWindowsThatOnlyGrantedLabelsMayUseAndDriveThem) {
  // The first call also waits for the application to come up, since run() retries for up to 60 s;
  // the app's stderr is shown if it never does.
  ASSERT_EQ(invoke("/", "plugin:window|title"), "Velkora") << app_->err();
  ASSERT_EQ(
      invoke("/", "plugin:webview|create_webview_window",
             {{"label", "login"}, {"url", "/login"}, {"title", "Sign in"}, {"width", 500}, {"height", 400}}),
      nullptr);
  // The new window's page is admitted.
  EXPECT_EQ(invoke("/login", "plugin:app|name"), "Velkora");
  // From inside the login page, the unlabelled window commands act on the login window itself.
  EXPECT_EQ(invoke("/login", "plugin:window|title"), "Sign in");
  EXPECT_EQ(invoke("/login", "plugin:window|inner_size"), (json{{"width", 500}, {"height", 400}}));
  EXPECT_EQ(invoke("/", "plugin:webview|get_all_webviews"), (json{"login", "main"}));
  // A second create with an existing label is refused with an error, and no window is replaced.
  EXPECT_EQ(invoke("/", "plugin:webview|create_webview_window", {{"label", "login"}, {"url", "/again"}}),
            (json{{"error", "a window labelled \"login\" already exists"}}));

  // Windows with other labels are refused every command the set grants.
  for (const std::string label : {"Main", "other"}) {
    // "Main" differs from the granted "main" only in case, and "other" is not granted at all.
    // Every key of the built permission set must be refused to both.
    ASSERT_EQ(invoke("/", "plugin:webview|create_webview_window", {{"label", label}, {"url", "/" + label}}),
              nullptr);
    json keys = json::array();
    // keys is built in the map's iteration order, and the page must report the refused keys in
    // that same order.
    for (const auto& [key, grants] : context::build_permission_set().allowed_commands) keys.push_back(key);
    const json refused =
        run("/" + label,
            "const refused = [];\n"
            "for (const key of " +
                keys.dump() +
                ") {\n"
                "  try { await ipc.invoke(key, {}); } catch (e) {\n"
                "    if (e === 'Command ' + key + ' not allowed by ACL') refused.push(key);\n"
                "  }\n"
                "}\n"
                "return refused;");
    // Any key rejected with a message other than the exact ACL one is left out of refused, so this
    // comparison fails.
    EXPECT_EQ(refused, (json{{"ok", true}, {"value", keys}})) << label;
    EXPECT_EQ(invoke("/", "plugin:window|close", {{"label", label}}), nullptr);
  }

  // Commands from main act on the login window, as the X server sees it.
  const auto menu_bar = invoke("/", "plugin:webview|webview_position", {{"label", "login"}})["y"];
  // The webview's y offset inside the login window is the menu bar height; it converts between
  // webview sizes and the X window's geometry below.
  ASSERT_TRUE(menu_bar.is_number()) << menu_bar;
  EXPECT_EQ(invoke("/", "plugin:window|set_size", {{"label", "login"}, {"width", 640}, {"height", 420}}),
            nullptr);
  EXPECT_EQ(poll("/", "plugin:window|inner_size", {{"label", "login"}}, {{"width", 640}, {"height", 420}}),
            (json{{"width", 640}, {"height", 420}}));
  auto x = x_window("Sign in");
  EXPECT_EQ(x["Width"], "640");
  // The X client window also holds the menu bar, so with a 30 px bar xwininfo would report 420 +
  // 30 = 450.
  EXPECT_EQ(x["Height"], std::to_string(420 + menu_bar.get<int>()));
  // Main's expected inner size is 1280 by 860 less the bar; resizing login must leave it alone.
  EXPECT_EQ(invoke("/", "plugin:window|inner_size"),
            (json{{"width", 1280}, {"height", 860 - menu_bar.get<int>()}}))
      << "main keeps its size";

  EXPECT_EQ(invoke("/", "plugin:window|center", {{"label", "login"}}), nullptr);
  const auto outer = invoke("/", "plugin:window|outer_size", {{"label", "login"}});
  // The expected position is centred on the 1440×960 screen: an outer size of 640×460 gives x =
  // (1440 − 640) / 2 = 400 and y = (960 − 460) / 2 = 250, with integer division truncating odd
  // remainders.
  const json centered = {{"x", (1440 - outer["width"].get<int>()) / 2},
                         {"y", (960 - outer["height"].get<int>()) / 2}};
  // The window manager moves the window a little after the command returns, hence poll rather than
  // a single invoke.
  EXPECT_EQ(poll("/", "plugin:window|outer_position", {{"label", "login"}}, centered), centered);
  const auto inner = invoke("/", "plugin:window|inner_position", {{"label", "login"}});
  x = x_window("Sign in");
  EXPECT_EQ(x["Absolute upper-left X"], std::to_string(inner["x"].get<int>()));
  // inner_position is the webview's origin, which lies below the menu bar. The X client window
  // therefore starts menu_bar pixels higher.
  EXPECT_EQ(x["Absolute upper-left Y"], std::to_string(inner["y"].get<int>() - menu_bar.get<int>()));

  EXPECT_EQ(invoke("/", "plugin:window|hide", {{"label", "login"}}), nullptr);
  EXPECT_EQ(poll("/", "plugin:window|is_visible", {{"label", "login"}}, false), false);
  // A hidden window is unmapped at the X server, not merely covered; showing it must map it again
  // as IsViewable.
  EXPECT_EQ(x_window("Sign in")["Map State"], "IsUnMapped");
  EXPECT_EQ(invoke("/", "plugin:window|show", {{"label", "login"}}), nullptr);
  EXPECT_EQ(poll("/", "plugin:window|is_visible", {{"label", "login"}}, true), true);
  EXPECT_EQ(x_window("Sign in")["Map State"], "IsViewable");

  // Called with no label from the login page, so it toggles the login window; main must stay
  // unmaximised.
  EXPECT_EQ(invoke("/login", "plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(poll("/", "plugin:window|is_maximized", {{"label", "login"}}, true), true);
  x = x_window("Sign in");
  EXPECT_NE(x["state"].find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << x["state"];
  EXPECT_EQ(invoke("/", "plugin:window|is_maximized"), false);
  EXPECT_EQ(invoke("/login", "plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(poll("/", "plugin:window|is_maximized", {{"label", "login"}}, false), false);

  // Events: main and branches listen; login listened too, but unlistened.
  ASSERT_EQ(
      invoke("/", "plugin:webview|create_webview_window", {{"label", "branches"}, {"url", "/branches"}}),
      nullptr);
  // Each page gets its own got array and a listener that pushes every message into it. The reply
  // value is the numeric listener id.
  const std::string listen = R"(
    window.got = [];
    return await ipc.invoke('plugin:event|listen', { event: 'saved', handler: ipc.callback((m) => window.got.push(m)) });)";
  for (const char* page : {"/", "/branches", "/login"})
    ASSERT_TRUE(run(page, listen).value("value", json()).is_number()) << page;
  const json login_id = run("/login",
                            "return await ipc.invoke('plugin:event|listen', { event: 'saved', handler: "
                            "ipc.callback((m) => window.got.push(m)) });")["value"];
  ASSERT_TRUE(login_id.is_number());
  // Both of login's listeners are unlistened; the first one's id is one below the second's.
  for (const json& id : {json(login_id.get<int>() - 1), login_id})
    ASSERT_EQ(invoke("/login", "plugin:event|unlisten", {{"event", "saved"}, {"event_id", id}}), nullptr);
  // The payload contains a quote, U+2028 and "</script>", characters that need escaping when JSON
  // is put into script source. It must reach the listeners unchanged.
  const json payload = {{"text", "quote \" and \u2028 and </script>"}, {"n", 1}};
  // Emitted from login, which no longer listens, so only main and branches should hear it.
  ASSERT_EQ(invoke("/login", "plugin:event|emit", {{"event", "saved"}, {"payload", payload}}), nullptr);
  // Waits up to 100 × 50 ms for the first message, then returns [event, payload] pairs.
  const std::string wait_got = R"(
    for (let i = 0; i < 100 && window.got.length === 0; ++i) await new Promise((ok) => setTimeout(ok, 50));
    return window.got.map((m) => [m.event, m.payload]);)";
  const json heard = {{"ok", true}, {"value", json::array({json::array({"saved", payload})})}};
  EXPECT_EQ(run("/", wait_got), heard);
  EXPECT_EQ(run("/branches", wait_got), heard);
  EXPECT_EQ(run("/login", "return window.got.length;"), (json{{"ok", true}, {"value", 0}}));
  // emit_to reaches only branches: it goes to two messages while main stays at one.
  ASSERT_EQ(invoke("/", "plugin:event|emit_to", {{"target", "branches"}, {"event", "saved"}, {"payload", 2}}),
            nullptr);
  EXPECT_EQ(run("/branches",
                "for (let i = 0; i < 100 && window.got.length < 2; ++i) await new Promise((ok) => "
                "setTimeout(ok, 50)); return window.got.length;"),
            (json{{"ok", true}, {"value", 2}}));
  EXPECT_EQ(run("/", "return window.got.length;"), (json{{"ok", true}, {"value", 1}}));

  // Closing a window the page opened leaves the application running; closing main quits it.
  EXPECT_EQ(invoke("/", "plugin:window|close", {{"label", "login"}}), nullptr);
  // The window list is polled until login has gone from it and from the X server.
  EXPECT_EQ(poll("/", "plugin:window|get_all_windows", json::object(), {"branches", "main"}),
            (json{"branches", "main"}));
  EXPECT_TRUE(x_window("Sign in").empty());
  // The server's pid file is read before quitting, so the test can later check that that process
  // ends on its own.
  const std::string pid_text = read_file(home_.path() / "home/Library/Application Support" /
                                         std::string(context::kAppIdentifier) / "server.pid");
  ASSERT_FALSE(pid_text.empty());
  (void)loopback_request("POST", "/api/run?page=/", kPrelude + "ipc.invoke('plugin:window|close'); return 1;",
                         3000, 5s);
  // The close request's reply is ignored, because the application may exit before answering. The
  // process is then given 30 s to exit.
  const auto status = app_->wait(30s);
  ASSERT_TRUE(status) << "the application did not exit";
  EXPECT_EQ(describe_status(status), "exit 0") << app_->err();
  // After the app exits with 0, the server process must also be gone within 5 s.
  EXPECT_TRUE(wait_until_gone(std::stoi(pid_text), 5s)) << "the server was killed";
}

}  // namespace
}  // namespace velkora::testing
