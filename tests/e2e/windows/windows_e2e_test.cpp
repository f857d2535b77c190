// The window, web-view and event commands on real GTK windows: velkora_windows_driver calls
// them as the bridge would, under an Xvfb with a window manager (openbox) of its own, and this
// test compares what they answer with the X server's view of the windows at each checkpoint.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/display.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Only the first checkpoint, which includes WebKit's first page load, waits kLoad; every later one
// waits kStep.
constexpr auto kLoad = 90s;  // a fresh WebKit's first page, sanitizer build included
constexpr auto kStep = 60s;
// The virtual display's size; the centering and maximized checks compute against it.
constexpr int kScreenWidth = 1440;
constexpr int kScreenHeight = 960;

// Each page registers three callbacks (the driver names them 1, 2 and 3) and hands what reaches
// them to the test server; it also reports every callback delivery the bridge hands it
// ("/heard"), whether or not a callback of its own takes it.
std::string page(const std::string& name) {
  // Each report is /report?page=<name>&id=<i>&message=<percent-encoded JSON>, with i the
  // callback's place in the order 1, 2, 3; /heard reports every delivery handed to the page.
  return "<!doctype html><title>" + name + "</title><body>" + name +
         "<script>addEventListener('velkora:callback', (e) => fetch('/heard?page=" + name +
         "&detail=' + encodeURIComponent(e.detail)), true);"
         "window.__ids = []; for (let i = 1; i <= 3; ++i) "
         "window.__ids.push(window.__VELKORA_IPC__.callback("
         "(message) => fetch('/report?page=" +
         name + "&id=' + i + '&message=' + encodeURIComponent(JSON.stringify(message)))));</script></body>";
}

// The X server's view of a client window.
struct XView {
  // False when xwininfo fails, as it does for a destroyed window; the other fields then keep their
  // defaults.
  bool exists = false;
  std::string map_state;
  int x = 0, y = 0, width = 0, height = 0;
  // Zero when the window has no _NET_FRAME_EXTENTS.
  int left = 0, right = 0, top = 0, bottom = 0;  // the window manager's frame
  // Raw xprop output; the test only searches it for MAXIMIZED atoms.
  std::string wm_state;
};

class WindowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("/", page("main"));
    server_.route("/login", page("login"));
    server_.route("/branches", page("branches"));
    auto env = home_.environment(display_);
    // Emptied so the window manager and the driver use the Xvfb display rather than a Wayland one.
    env["WAYLAND_DISPLAY"] = "";
    wm_ = std::make_unique<Subprocess>(std::vector<std::string>{"openbox", "--sm-disable"}, env);
    bool managed = false;
    // Up to 200 × 50 ms = 10 s for openbox to announce itself on the root window through
    // _NET_SUPPORTING_WM_CHECK.
    for (int i = 0; i < 200 && !managed; ++i) {
      managed = x_tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
      if (!managed) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(managed) << "the window manager did not start: " << wm_->err();

    // Test-harness settings for the child only: the DMA-BUF renderer wastes memory under Xvfb,
    // and GTK and WebKit keep allocations to exit that the leak checker would report.
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appends to any existing options: "abort_on_error=1" becomes
    // "abort_on_error=1:detect_leaks=0", and an unset or empty value gives "detect_leaks=0".
    env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    driver_ = std::make_unique<Subprocess>(
        std::vector<std::string>{VELKORA_WINDOWS_DRIVER, server_.url(""), checkpoints_.path().string()}, env);
  }

  // Standard output only, with DISPLAY pointing at the virtual display.
  std::string x_tool(const std::vector<std::string>& argv) {
    return run_to_end(argv, {{"DISPLAY", display_.name()}}, 20s).out;
  }

  // xwininfo gives the client window's absolute position and size; xprop gives the frame extents
  // and the state atoms.
  XView x_view(std::uint64_t xid) {
    XView view;
    const std::string id = std::to_string(xid);
    const auto info = run_to_end({"xwininfo", "-id", id}, {{"DISPLAY", display_.name()}}, 20s);
    if (describe_status(info.status) != "exit 0") return view;
    view.exists = true;
    auto field = [&](const std::string& name) {
      // Captures the value after "<name>:", e.g. "Absolute upper-left X:  -3" gives "-3"; stoi
      // throws if a field is missing.
      const std::regex re(name + ":\\s*(-?\\w+)");
      std::smatch m;
      return std::regex_search(info.out, m, re) ? m[1].str() : std::string();
    };
    view.x = std::stoi(field("Absolute upper-left X"));
    view.y = std::stoi(field("Absolute upper-left Y"));
    view.width = std::stoi(field("Width"));
    view.height = std::stoi(field("Height"));
    view.map_state = field("Map State");
    const std::string extents = x_tool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"});
    std::smatch m;
    // EWMH orders the extents left, right, top, bottom.
    if (std::regex_search(extents, m, std::regex("= (\\d+), (\\d+), (\\d+), (\\d+)"))) {
      view.left = std::stoi(m[1]);
      view.right = std::stoi(m[2]);
      view.top = std::stoi(m[3]);
      view.bottom = std::stoi(m[4]);
    }
    view.wm_state = x_tool({"xprop", "-id", id, "_NET_WM_STATE"});
    return view;
  }

  // Waits for the driver to reach the checkpoint; its output up to there.
  std::string reach(const std::string& name) {
    const bool reached =
        driver_->wait_for_out("checkpoint " + name + "\n", name == "created" ? kLoad : kStep);
    EXPECT_TRUE(reached) << name << "\n" << driver_->out() << driver_->err();
    return reached ? driver_->out() : std::string();
  }

  // Creating the file is what the driver's checkpoint loop waits for.
  void release(const std::string& name) { std::ofstream(checkpoints_.path() / name).put('\n'); }

  // The last state the driver printed for the window.
  static json state(const std::string& out, const std::string& label) {
    const std::string prefix = "state " + label + " ";
    json last;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) last = json::parse(line.substr(prefix.size()));
    return last;
  }

  static bool said(const std::string& out, const std::string& line) {
    return out.find(line + "\n") != std::string::npos;
  }

  // The commands' geometry agrees with the X server's: the web view's area is the client
  // window below the menu bar; the outer frame is the window manager's.
  void expect_consistent(const json& s, const XView& x) {
    ASSERT_TRUE(x.exists);
    const int offset_y = s["webview_position"]["y"].get<int>();
    EXPECT_EQ(s["webview_position"]["x"], 0);
    EXPECT_GT(offset_y, 0) << "the menu bar is above the web view";
    EXPECT_EQ(s["inner_size"]["width"], x.width) << s;
    EXPECT_EQ(s["inner_size"]["height"].get<int>() + offset_y, x.height) << s;
    EXPECT_EQ(s["inner_position"], (json{{"x", x.x}, {"y", x.y + offset_y}})) << s;
    EXPECT_EQ(s["outer_position"], (json{{"x", x.x - x.left}, {"y", x.y - x.top}})) << s;
    EXPECT_EQ(s["outer_size"],
              (json{{"width", x.width + x.left + x.right}, {"height", x.height + x.top + x.bottom}}))
        << s;
  }

  // Only /report requests, in arrival order; /heard requests are left out.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.rfind("/report?", 0) == 0) out.push_back(r);
    return out;
  }

  VirtualDisplay display_{kScreenWidth, kScreenHeight};
  IsolatedHome home_;
  HttpServer server_;
  TempDir checkpoints_;
  std::unique_ptr<Subprocess> wm_;
  std::unique_ptr<Subprocess> driver_;
};

// dump keeps U+2028 as its UTF-8 bytes with ensure_ascii off, and each byte outside
// encodeURIComponent's unreserved set is escaped, so the strings compare exactly with the page's
// requests; nlohmann orders object keys alphabetically.
std::string encoded(const json& message) {
  // encodeURIComponent of the page's JSON.stringify, for these ASCII-and-U+2028 messages.
  std::string text = message.dump(-1, ' ', false);
  std::string out;
  static const std::string keep = "-_.!~*'()";
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      // Each byte becomes three characters, e.g. '{' gives "%7B"; hex[4] leaves room for the
      // terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST_F(WindowsE2E, CommandsActOnTheWindowTheyNameAsTheXServerSeesIt) {
  std::string out = reach("created");
  // Arguments print with keys in alphabetical order, as json::dump writes them.
  const std::string create_login =
      R"(call plugin:webview|create_webview_window {"height":400,"label":"login","title":"Sign in","url":"/login","width":500} from main -> )";
  EXPECT_TRUE(said(out, create_login + "ok null")) << out;
  EXPECT_TRUE(said(
      out,
      R"(call plugin:webview|create_webview_window {"label":"login","url":"/login"} from main -> error "a window labelled \"login\" already exists")"))
      << out;
  EXPECT_TRUE(said(out, R"(call plugin:window|title {"label":"login"} from main -> ok "Sign in")")) << out;
  EXPECT_TRUE(said(out, R"(call plugin:window|title {} from login -> ok "Sign in")")) << out;
  EXPECT_TRUE(said(
      out, R"(call plugin:window|title {"label":"nowhere"} from main -> error "window not found: nowhere")"))
      << out;
  EXPECT_TRUE(said(out, R"(call plugin:webview|get_all_webviews {} from main -> ok ["login","main"])"))
      << out;
  EXPECT_TRUE(said(out, R"(call plugin:window|is_resizable {"label":"login"} from main -> ok true)")) << out;
  EXPECT_TRUE(said(out, R"(call plugin:window|is_minimized {"label":"login"} from main -> ok false)")) << out;
  EXPECT_TRUE(said(out, R"(call plugin:window|scale_factor {"label":"login"} from main -> ok 1)")) << out;
  EXPECT_TRUE(said(out, R"(call plugin:window|monitor_from_point {"x":-10,"y":10} from main -> ok null)"))
      << out;
  EXPECT_TRUE(said(
      out,
      R"(call plugin:webview|webview_size {"label":"login"} from main -> ok {"height":400,"width":500})"))
      << out;
  // One monitor at the origin with the virtual display's 1440×960 size; its name may be any text
  // without a comma.
  const std::regex monitors(
      R"(call plugin:window\|available_monitors \{"label":"login"\} from main -> ok \[\{"name":[^,]*,"position":\{"x":0,"y":0\},"scale_factor":1,"size":\{"height":960,"width":1440\}\}\])");
  EXPECT_TRUE(std::regex_search(out, monitors)) << out;
  const json main_state = state(out, "main");
  const json login = state(out, "login");
  ASSERT_FALSE(login.is_null()) << out;
  EXPECT_EQ(login["inner_size"], (json{{"width", 500}, {"height", 400}}));
  EXPECT_EQ(login["is_visible"], true);
  const auto login_xid = login["xid"].get<std::uint64_t>();
  const auto main_xid = main_state["xid"].get<std::uint64_t>();
  XView x = x_view(login_xid);
  EXPECT_EQ(x.map_state, "IsViewable");
  // A top extent above zero shows openbox framed the window.
  EXPECT_GT(x.top, 0) << "the window manager frames the window";
  expect_consistent(login, x);
  expect_consistent(main_state, x_view(main_xid));
  release("created");

  out = reach("resized");
  EXPECT_EQ(state(out, "login")["inner_size"], (json{{"width", 620}, {"height", 380}})) << out;
  expect_consistent(state(out, "login"), x_view(login_xid));
  // 700 is main's inner width, set in the driver's main.
  EXPECT_EQ(x_view(main_xid).width, 700) << "main keeps its size";
  release("resized");

  out = reach("centered");
  const json centered = state(out, "login");
  expect_consistent(centered, x_view(login_xid));
  // E.g. an outer width of 622 gives x = (1440 - 622) / 2 = 409; ±1 allows for rounding.
  EXPECT_NEAR(centered["outer_position"]["x"].get<int>(),
              (kScreenWidth - centered["outer_size"]["width"].get<int>()) / 2, 1)
      << centered;
  EXPECT_NEAR(centered["outer_position"]["y"].get<int>(),
              (kScreenHeight - centered["outer_size"]["height"].get<int>()) / 2, 1)
      << centered;
  release("centered");

  out = reach("hidden");
  EXPECT_TRUE(said(out, R"(poll plugin:window|is_visible {"label":"login"} -> ok false)")) << out;
  EXPECT_EQ(x_view(login_xid).map_state, "IsUnMapped");
  EXPECT_EQ(x_view(main_xid).map_state, "IsViewable");
  release("hidden");

  out = reach("shown");
  EXPECT_EQ(x_view(login_xid).map_state, "IsViewable");
  expect_consistent(state(out, "login"), x_view(login_xid));
  // Shown again, the window must return to the position it had after centering.
  EXPECT_EQ(state(out, "login")["outer_position"], centered["outer_position"]) << "back where it was";
  release("shown");

  out = reach("maximized");
  const json maximized = state(out, "login");
  EXPECT_EQ(maximized["is_maximized"], true) << out;
  x = x_view(login_xid);
  EXPECT_NE(x.wm_state.find("_NET_WM_STATE_MAXIMIZED_VERT"), std::string::npos) << x.wm_state;
  EXPECT_NE(x.wm_state.find("_NET_WM_STATE_MAXIMIZED_HORZ"), std::string::npos) << x.wm_state;
  EXPECT_EQ(maximized["outer_size"]["width"], kScreenWidth) << maximized;
  expect_consistent(maximized, x);
  // Maximizing login must leave main's state untouched.
  EXPECT_EQ(x_view(main_xid).wm_state.find("MAXIMIZED"), std::string::npos);
  release("maximized");

  out = reach("restored");
  const json restored = state(out, "login");
  EXPECT_EQ(restored["is_maximized"], false);
  // Restoring brings back the size set before maximizing, not the created one.
  EXPECT_EQ(restored["inner_size"], (json{{"width", 620}, {"height", 380}}));
  x = x_view(login_xid);
  EXPECT_EQ(x.wm_state.find("MAXIMIZED"), std::string::npos) << x.wm_state;
  expect_consistent(restored, x);
  release("restored");

  out = reach("events");
  EXPECT_TRUE(said(out, R"(poll plugin:window|is_focused {} -> ok true)")) << out;
  EXPECT_TRUE(said(out, R"(call plugin:window|is_focused {"label":"login"} from main -> ok false)")) << out;
  // The inspector shows on login only; "hidden" must follow for the second toggle.
  const auto shown_at = out.find("devtools login shown\ndevtools main hidden\n");
  EXPECT_NE(shown_at, std::string::npos) << out;
  EXPECT_NE(out.find("devtools login hidden\n", shown_at), std::string::npos)
      << "toggled closed again: " << out;
  // Listener ids as the driver got them: main's 1, login's 2, the one login dropped 3.
  const json first = {{"n", 1}, {"text", "a\u2028b</script>"}};
  const std::string to_login =
      "/report?page=login&id=2&message=" + encoded({{"event", "ping"}, {"id", 2}, {"payload", 2}});
  // The broadcast ping reaches main's 1 and login's 2 but not login's dropped 3; emit_to login
  // reaches login's 2 alone.
  const std::vector<std::string> expected = {
      "/report?page=main&id=1&message=" + encoded({{"event", "ping"}, {"id", 1}, {"payload", first}}),
      "/report?page=login&id=2&message=" + encoded({{"event", "ping"}, {"id", 2}, {"payload", first}}),
      to_login,
  };
  for (const auto& report : expected)
    EXPECT_EQ(server_.wait_for_request(report, kStep), report) << driver_->out();
  // Arrival order is not fixed, so both lists are sorted; exact equality also rules out any extra
  // report.
  auto got = reports();
  std::sort(got.begin(), got.end());
  auto sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted) << "the unlistened callback (3) and main (not the target) hear nothing more";
  release("events");

  out = reach("navigated");
  // After login navigated, ping 3 reaches main's callback 1 only.
  const std::string after =
      "/report?page=main&id=1&message=" + encoded({{"event", "ping"}, {"id", 1}, {"payload", 3}});
  EXPECT_EQ(server_.wait_for_request(after, kStep), after);
  // The control, sent to the new login page after the ping, reached its callback 1 (which only
  // the new page has used).
  const std::string control = "/report?page=login&id=1&message=";
  const std::string heard = server_.wait_for_request(control, kStep);
  // The percent-encoded form of "payload":"control".
  EXPECT_NE(heard.find("%22payload%22%3A%22control%22"), std::string::npos) << heard;
  // Two more than before: main's ping 3 report and the control report.
  EXPECT_EQ(reports().size(), expected.size() + 2)
      << "the navigated login page's listener went with its page";
  // The new login page must not be handed the ping at all, matched by its encoded `"payload":3}`.
  for (const auto& r : server_.requests())
    EXPECT_FALSE(r.starts_with("/heard?page=login&detail=") &&
                 r.find("%22payload%22%3A3%7D") != std::string::npos)
        << "the new login page was handed the ping: " << r;
  release("navigated");

  out = reach("closed");
  EXPECT_TRUE(said(out, R"(poll plugin:window|get_all_windows {} -> ok ["main"])")) << out;
  EXPECT_TRUE(said(
      out, R"(call plugin:window|is_visible {"label":"login"} from main -> error "window not found: login")"))
      << out;
  // Closed, the login window no longer exists on the X server.
  EXPECT_FALSE(x_view(login_xid).exists);
  EXPECT_EQ(x_view(main_xid).map_state, "IsViewable");
  release("closed");

  // Closing main ends the application although another window is open.
  const auto status = driver_->wait(kStep);
  out = driver_->out();
  EXPECT_EQ(describe_status(status), "exit 0") << out << driver_->err();
  EXPECT_TRUE(said(
      out,
      R"(call plugin:webview|create_webview_window {"label":"hidden","url":"/branches","visible":false} from main -> ok null)"))
      << out;
  EXPECT_TRUE(said(out, R"(call plugin:window|is_visible {"label":"hidden"} from main -> ok false)")) << out;
  EXPECT_TRUE(said(out, R"(poll plugin:window|is_visible {"label":"branches"} -> ok true)")) << out;
  // The close command's own line may fall between the two events: it is printed by the worker.
  const auto requested = out.find("event exit-requested\n");
  ASSERT_NE(requested, std::string::npos) << out;
  EXPECT_NE(out.find("event exit\n", requested), std::string::npos) << out;
  EXPECT_EQ(out.find("event exit\n"), out.find("event exit\n", requested)) << out;
  EXPECT_TRUE(said(out, "run-returned 0")) << out;
}

}  // namespace
}  // namespace velkora::testing
