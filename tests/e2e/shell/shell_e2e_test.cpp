// The GTK window shell driven for real: each test runs one scenario of velkora_shell_driver
// under an Xvfb of its own, with a private home, against a loopback HTTP server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/display.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/subprocess.hpp"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kLoad = 60s;  // first page of a fresh WebKit, sanitizer build included
constexpr auto kEnd = 30s;
const std::string kSendError = "error:failed to send message to the webview";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  const auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

// A loopback port that nothing listens on: bound once by the kernel's choice, then released.
int unused_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    addr.sin_port = htons(9);
  close(fd);
  return ntohs(addr.sin_port);
}

class ShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("/", R"(<!doctype html><title>first</title><body><div id="out">original</div></body>)");
    server_.route("/second", R"(<!doctype html><title>second</title><body>second page</body>)");
    server_.route("/edit", R"html(<!doctype html><title>edit</title><body>
<input id="a" value="copied text" autofocus><input id="b" value="" oninput="report('typed')">
<script>
function report(step) {
  const a = document.getElementById('a').value, b = document.getElementById('b').value;
  fetch('/report?step=' + step + '&a=' + encodeURIComponent(a) + '&b=' + encodeURIComponent(b));
}
</script></body>)html");
  }

  std::map<std::string, std::string> child_env() const {
    auto env = home_.environment(display_);
    // GTK and WebKit keep allocations to exit that the leak checker would report.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    env["WAYLAND_DISPLAY"] = "";
    return env;
  }

  void start(const std::string& scenario, const std::string& path = "/",
             const std::string& path2 = "/second") {
    start_urls(scenario, server_.url(path), server_.url(path2));
  }

  void start_urls(const std::string& scenario, const std::string& url, const std::string& url2) {
    child_ = std::make_unique<Subprocess>(std::vector<std::string>{VELKORA_SHELL_DRIVER, scenario, url, url2},
                                          child_env());
  }

  void wait_loaded(const std::string& path = "/") {
    ASSERT_TRUE(child_->wait_for_out("page-load main finished " + server_.url(path) + "\n", kLoad))
        << child_->out() << child_->err();
  }

  // Waits for the end; the driver reports its code on its last lines.
  int wait_exit_code() {
    const auto status = child_->wait(kEnd);
    EXPECT_TRUE(status && WIFEXITED(*status)) << describe_status(status) << "\n"
                                              << child_->out() << child_->err();
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // ExitRequested, then Exit once and last of all events, then the loop returned `code`.
  void expect_exit_sequence(int code, const std::string& restart = "no") {
    const auto lines = lines_of(child_->out());
    EXPECT_EQ(count(lines, "event exit-requested"), 1u) << child_->out();
    EXPECT_EQ(count(lines, "event exit"), 1u) << child_->out();
    const auto requested = index_of(lines, "event exit-requested");
    const auto exit = index_of(lines, "event exit");
    EXPECT_LT(requested, exit);
    for (std::size_t i = static_cast<std::size_t>(exit) + 1; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].rfind("event ", 0), 0u) << "event after exit: " << lines[i];
      EXPECT_NE(lines[i].rfind("page-load ", 0), 0u) << "page load after exit: " << lines[i];
    }
    EXPECT_EQ(count(lines, "run-returned " + std::to_string(code) + " restart=" + restart), 1u)
        << child_->out();
  }

  std::string tool_output(const std::vector<std::string>& argv) {
    const auto done = run_to_end(argv, {{"DISPLAY", display_.name()}}, 20s);
    EXPECT_EQ(describe_status(done.status), "exit 0") << done.err;
    return done.out;
  }

  VirtualDisplay display_;
  IsolatedHome home_;
  HttpServer server_;
  std::unique_ptr<Subprocess> child_;
};

TEST_F(ShellE2E, SetupRunsBeforeAnyWindowThenReadyThenThePageLoads) {
  start("idle");
  wait_loaded();
  EXPECT_FALSE(server_.wait_for_request("/", 1s).empty());
  const auto lines = lines_of(child_->out());
  ASSERT_GE(lines.size(), 4u) << child_->out();
  EXPECT_EQ(lines[0], "setup main-thread=yes toplevels=0");
  EXPECT_EQ(lines[1], "event ready");
  const auto started = index_of(lines, "page-load main started " + server_.url("/"));
  const auto finished = index_of(lines, "page-load main finished " + server_.url("/"));
  EXPECT_GT(started, 1);
  EXPECT_GT(finished, started);
  child_->signal(SIGTERM);
  EXPECT_EQ(wait_exit_code(), 0);
  expect_exit_sequence(0);
}

// A window built deferred starts the web engine and loads nothing; opened later (once), its page
// loads in the web process already running, and the blank page that started it is neither in
// its history nor reported.
TEST_F(ShellE2E, ADeferredWindowTakesTheWebProcessStartedWhenItWasBuilt) {
  start("warm");
  wait_loaded();
  EXPECT_EQ(wait_exit_code(), 0);
  const auto lines = lines_of(child_->out());
  ASSERT_GE(lines.size(), 4u) << child_->out();
  EXPECT_EQ(lines[0], "setup main-thread=yes toplevels=0");
  ASSERT_TRUE(lines[1].starts_with("setup web-processes=")) << child_->out();
  const std::string warmed = lines[1].substr(std::string("setup web-processes=").size());
  EXPECT_NE(warmed, "none");
  EXPECT_EQ(lines[2], "open ok");
  EXPECT_EQ(lines[3], "open-again error:window \"main\" is already open");
  EXPECT_EQ(count(lines, "after-load can-go-back=no web-processes=" + warmed), 1u) << child_->out();
  EXPECT_EQ(child_->out().find("about:blank"), std::string::npos) << child_->out();
  expect_exit_sequence(0);
}

// The setup step's pauses turn the loop for the shell's own work only: work queued meanwhile runs
// after Ready. A signal in a pause ends it; the setup step returns and the application ends
// without ever being Ready.
TEST_F(ShellE2E, SetupPausesHoldQueuedWorkAndEndOnASignal) {
  start("pause");
  wait_loaded();
  child_->signal(SIGTERM);
  EXPECT_EQ(wait_exit_code(), 0);
  auto lines = lines_of(child_->out());
  const auto over = index_of(lines, "setup pause over");
  const auto ready = index_of(lines, "event ready");
  const auto queued = index_of(lines, "queued work ran");
  EXPECT_GT(over, index_of(lines, "setup pausing")) << child_->out();
  EXPECT_GT(ready, over) << child_->out();
  EXPECT_GT(queued, ready) << child_->out();
  expect_exit_sequence(0);

  start("pause-signal");
  ASSERT_TRUE(child_->wait_for_out("setup pausing\n", kLoad)) << child_->out() << child_->err();
  child_->signal(SIGTERM);
  EXPECT_EQ(wait_exit_code(), 0);
  lines = lines_of(child_->out());
  EXPECT_EQ(count(lines, "setup pause ended by a signal"), 1u) << child_->out();
  EXPECT_EQ(count(lines, "event ready"), 0u) << child_->out();
  EXPECT_EQ(count(lines, "queued work ran"), 0u) << child_->out();
  expect_exit_sequence(0);
}

// A signal that comes while the setup step still holds the loop is not lost and does not
// kill the process: once setup is done, Ready comes, then the ordinary exit.
TEST_F(ShellE2E, SignalDuringSetupQuitsAfterReady) {
  TempDir flags;
  const auto go = flags.path() / "go";
  start_urls("slow-setup", server_.url("/"), go.string());
  ASSERT_TRUE(child_->wait_for_out("setup waiting\n", kLoad)) << child_->out() << child_->err();
  child_->signal(SIGTERM);
  std::ofstream(go).put('\n');
  EXPECT_EQ(wait_exit_code(), 0);
  expect_exit_sequence(0);
  const auto lines = lines_of(child_->out());
  const auto ready = index_of(lines, "event ready");
  EXPECT_GE(ready, 0) << child_->out();
  EXPECT_LT(ready, index_of(lines, "event exit-requested"));
}

// Xlib ends the process when the display goes away; the exit events must come first, since
// the application's handler stops its server there.
TEST_F(ShellE2E, LosingTheDisplayDeliversTheExitEventsBeforeTheProcessEnds) {
  start("idle");
  wait_loaded();
  display_.kill_now();
  const auto status = child_->wait(kEnd);
  ASSERT_TRUE(status) << child_->out() << child_->err();
  EXPECT_EQ(describe_status(status), "exit 1") << child_->err();
  const auto lines = lines_of(child_->out());
  EXPECT_EQ(count(lines, "event exit-requested"), 1u) << child_->out();
  EXPECT_EQ(count(lines, "event exit"), 1u) << child_->out();
  EXPECT_LT(index_of(lines, "event exit-requested"), index_of(lines, "event exit"));
}

class QuitBySignal : public ShellE2E, public ::testing::WithParamInterface<int> {};

TEST_P(QuitBySignal, DeliversExitOnceAndEndsWithZero) {
  start("idle");
  wait_loaded();
  child_->signal(GetParam());
  EXPECT_EQ(wait_exit_code(), 0);
  expect_exit_sequence(0);
  // The loop is gone: handles refuse work instead of queueing it.
  const auto lines = lines_of(child_->out());
  for (const char* call : {"eval", "navigate", "with_webview"})
    EXPECT_EQ(count(lines, std::string("after-run ") + call + " " + kSendError), 1u) << child_->out();
  EXPECT_EQ(child_->out().find("closure ran"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitBySignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& param_info) { return std::string(sigabbrev_np(param_info.param)); });

TEST_F(ShellE2E, HandlesWorkFromAnotherThreadAndRequestExitSetsTheCode) {
  start("threads");
  wait_loaded();
  // eval changed the DOM: the second script reads it back through a request to the server.
  EXPECT_EQ(server_.wait_for_request("/report", kEnd), "/report?text=changed%20by%20eval");
  ASSERT_TRUE(child_->wait_for_out("page-load main finished " + server_.url("/second") + "\n", kEnd))
      << child_->out();
  EXPECT_FALSE(server_.wait_for_request("/second", 1s).empty());
  EXPECT_EQ(wait_exit_code(), 7);
  expect_exit_sequence(7);
  const auto lines = lines_of(child_->out());
  EXPECT_EQ(count(lines, "call eval ok"), 2u) << child_->out();
  EXPECT_EQ(count(lines, "call with_webview ok"), 1u);
  EXPECT_EQ(count(lines, "call navigate ok"), 1u);
  EXPECT_EQ(count(lines, "with-webview main-thread=yes webview=yes uri=" + server_.url("/")), 1u)
      << child_->out();
  EXPECT_LT(index_of(lines, "page-load main started " + server_.url("/second")),
            index_of(lines, "page-load main finished " + server_.url("/second")));
}

TEST_F(ShellE2E, ClosingTheLastWindowQuits) {
  start("close-last");
  wait_loaded();
  EXPECT_EQ(wait_exit_code(), 0);
  expect_exit_sequence(0);
  const auto lines = lines_of(child_->out());
  EXPECT_EQ(count(lines, "call with_webview ok"), 1u);
  for (const char* call : {"eval", "navigate", "with_webview"})
    EXPECT_EQ(count(lines, std::string("after-run ") + call + " " + kSendError), 1u) << child_->out();
}

TEST_F(ShellE2E, BadSpecsFailAndAClosedWindowsHandleFailsWhileOthersWork) {
  start("two-windows");
  wait_loaded();
  EXPECT_EQ(wait_exit_code(), 3);
  expect_exit_sequence(3);
  const auto out = child_->out();
  const auto lines = lines_of(out);
  EXPECT_NE(out.find("duplicate-label error:a window labelled \"main\" already exists"), std::string::npos)
      << out;
  EXPECT_EQ(count(lines, "bad-spec no-label error:a window needs a label"), 1u) << out;
  for (const char* what : {"zero-width", "nan-height", "negative-minimum"})
    EXPECT_EQ(count(lines, std::string("bad-spec ") + what + " error:window \"bad\" has an invalid size"), 1u)
        << out;
  EXPECT_EQ(count(lines, "page-load second finished " + server_.url("/second")), 1u) << out;
  for (const char* call : {"eval", "navigate", "with_webview"})
    EXPECT_EQ(count(lines, std::string("second-closed ") + call + " " + kSendError), 1u) << out;
  EXPECT_EQ(count(lines, "main-open eval ok"), 1u) << out;
  // The main window has the drag-and-drop handler off, the second one has it on.
  EXPECT_EQ(count(lines, "drop-target main web=yes shell=no"), 1u) << out;
  EXPECT_EQ(count(lines, "drop-target second web=no shell=yes"), 1u) << out;
  EXPECT_EQ(out.find("closure ran"), std::string::npos);
}

// A load that fails (nothing listens on the port) never reports Finished, nor does WebKit's
// substitute error page; the next real load does.
TEST_F(ShellE2E, AFailedLoadIsNotReportedAsFinished) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/";
  start_urls("fail-then-load", dead, server_.url("/second"));
  ASSERT_TRUE(child_->wait_for_out("page-load main finished " + server_.url("/second") + "\n", kLoad))
      << child_->out() << child_->err();
  child_->signal(SIGTERM);
  EXPECT_EQ(wait_exit_code(), 0);
  const auto out = child_->out();
  const auto lines = lines_of(out);
  // WebKit's own FINISHED of the failed load (nothing committed, so no URI) came first.
  EXPECT_EQ(index_of(lines, "native-finished "), 2) << out;
  EXPECT_EQ(out.find("page-load main started " + dead), std::string::npos) << out;
  EXPECT_EQ(out.find("unexpected finish"), std::string::npos) << out;
  EXPECT_EQ(count(lines, "page-load main started " + server_.url("/second")), 1u) << out;
}

TEST_F(ShellE2E, RestartRequestEndsTheLoopWithTheExitEvent) {
  start("restart");
  wait_loaded();
  EXPECT_EQ(wait_exit_code(), 0);
  expect_exit_sequence(0, "yes");
}

TEST_F(ShellE2E, SetupErrorIsFatalBeforeReadyAndBeforeAnyWindow) {
  start("setup-error");
  const auto status = child_->wait(kEnd);
  ASSERT_TRUE(status.has_value()) << child_->out();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << describe_status(status);
  EXPECT_NE(child_->err().find("Failed to setup app: no server here\n"), std::string::npos) << child_->err();
  EXPECT_EQ(child_->out().find("event"), std::string::npos) << child_->out();
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ShellE2E, CtrlQQuits) {
  start("idle");
  wait_loaded();
  tool_output({"xdotool", "search", "--name", "^Shell Driver$", "windowfocus", "--sync", "key", "ctrl+q"});
  EXPECT_EQ(wait_exit_code(), 0);
  expect_exit_sequence(0);
}

TEST_F(ShellE2E, WindowHasItsTitleSizeMinimumCentreAndIcon) {
  start("idle");
  wait_loaded();
  const std::string info = tool_output({"xwininfo", "-name", "Shell Driver", "-stats", "-size"});
  EXPECT_NE(info.find("Width: 640\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 480\n"), std::string::npos) << info;
  // Centred on the 1440x960 screen.
  EXPECT_NE(info.find("Absolute upper-left X:  400\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Absolute upper-left Y:  240\n"), std::string::npos) << info;
  EXPECT_NE(info.find("minimum size: 400 by 300"), std::string::npos) << info;
  const std::string icon = tool_output({"xprop", "-name", "Shell Driver", "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);
  child_->signal(SIGTERM);
  EXPECT_EQ(wait_exit_code(), 0);
}

// The Edit shortcuts reach the page's fields from the keyboard (WebKit's own key bindings,
// which the menu shows without claiming).
TEST_F(ShellE2E, EditShortcutsWorkFromTheKeyboard) {
  start("idle", "/edit");
  wait_loaded("/edit");
  tool_output({"xdotool", "search", "--name", "^Shell Driver$", "windowfocus", "--sync", "key", "--delay",
               "50", "ctrl+a", "ctrl+c", "Tab", "ctrl+v"});
  EXPECT_EQ(server_.wait_for_request("/report?step=typed", kEnd),
            "/report?step=typed&a=copied%20text&b=copied%20text")
      << child_->out();
  child_->signal(SIGTERM);
  EXPECT_EQ(wait_exit_code(), 0);
}

TEST_F(ShellE2E, EditMenuActsOnTheWebView) {
  start("edit", "/edit");
  wait_loaded("/edit");
  // Select All + Copy in the first field, Paste in the second, then Cut, Undo and Redo.
  EXPECT_EQ(server_.wait_for_request("/report?step=redo", kEnd), "/report?step=redo&a=&b=copied%20text")
      << child_->out();
  const auto requests = server_.requests();
  EXPECT_EQ(count(requests, "/report?step=cut&a=&b=copied%20text"), 1u);
  EXPECT_EQ(count(requests, "/report?step=undo&a=copied%20text&b=copied%20text"), 1u);
  EXPECT_EQ(child_->out().find("missing"), std::string::npos) << child_->out();
  child_->signal(SIGTERM);
  EXPECT_EQ(wait_exit_code(), 0);
}

}  // namespace
}  // namespace velkora::testing
