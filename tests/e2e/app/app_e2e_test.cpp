// The whole application under a virtual display, against the bundle's real node server on
// 127.0.0.1:3000: start-up, the server's death, quitting, a foreign program on the port, a
// server left over from an earlier run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "src/context/build_settings.hpp"
#include "src/server/readiness.hpp"
#include "tests/e2e/app/x11_close.hpp"
#include "tests/support/display.hpp"
#include "tests/support/foreign_listener.hpp"
#include "tests/support/loopback_http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkora::testing::IsolatedHome;
using velkora::testing::Subprocess;
using velkora::testing::VirtualDisplay;

namespace {

// True once the demo page has loaded in a web view and reported it to its server.
bool wait_for_page_load(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (auto body = velkora::testing::loopback_request("GET", "/api/loaded");
        body && body->find("\"loadedAt\":null") == std::string::npos &&
        body->find("loadedAt") != std::string::npos)
      return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The application on a display and in a home of its own.
struct Launch {
  VirtualDisplay display;
  IsolatedHome home;

  std::map<std::string, std::string> env() const {
    auto e = home.environment(display);
    e["ASAN_OPTIONS"] = "detect_leaks=0";  // GTK and WebKit keep process-lifetime allocations
    return e;
  }
  fs::path data() const {
    return home.path() / "home/Library/Application Support" / std::string(velkora::context::kAppIdentifier);
  }
  pid_t server_pid() const {
    const std::string text = velkora::testing::read_file(data() / "server.pid");
    return text.empty() ? -1 : std::stoi(text);
  }
};

// The colour at the centre of the screen, "r,g,b".
std::string centre_colour(const std::string& display_name) {
  const auto shot = velkora::testing::run_to_end(
      {"sh", "-c",
       "import -display " + display_name +
           " -window root png:- | convert png:- -format "
           "'%[fx:int(255*p{720,520}.r)],%[fx:int(255*p{720,520}.g)],%[fx:int(255*p{720,520}.b)]' info:"},
      {}, 30s);
  return shot.out;
}

// Polls the centre colour until it is `expected` or `timeout` has passed; the last colour seen.
std::string wait_for_centre_colour(const std::string& display_name, const std::string& expected,
                                   std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string colour = centre_colour(display_name);
  while (colour != expected && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    colour = centre_colour(display_name);
  }
  return colour;
}

// What the screen shows of the stopped page: "the stopped page" once its white is at the centre
// and its own text colour (#222) is on the screen (a blank window has the white, not the text);
// otherwise what it shows instead.
std::string stopped_page_seen(const std::string& display_name) {
  velkora::testing::TempDir dir;
  const std::string shot = (dir.path() / "screen.png").string();
  const auto taken =
      velkora::testing::run_to_end({"import", "-display", display_name, "-window", "root", shot}, {}, 30s);
  if (velkora::testing::describe_status(taken.status) != "exit 0") return "no screenshot: " + taken.err;
  const auto centre = velkora::testing::run_to_end(
      {"convert", shot, "-format",
       "%[fx:int(255*p{720,520}.r)],%[fx:int(255*p{720,520}.g)],%[fx:int(255*p{720,520}.b)]", "info:"},
      {}, 30s);
  const auto text = velkora::testing::run_to_end(
      {"sh", "-c", "convert \"$0\" -format %c histogram:info:- | grep -i ' #222222 ' | cut -d: -f1", shot},
      {}, 30s);
  long text_pixels = 0;
  try {
    text_pixels = text.out.find_first_of("0123456789") == std::string::npos ? 0 : std::stol(text.out);
  } catch (const std::exception&) {
  }
  if (centre.out == "255,255,255" && text_pixels >= 100) return "the stopped page";
  return "centre " + centre.out + " with " + std::to_string(text_pixels) +
         " pixels of the page's text colour";
}

// Polls until the stopped page is on the screen or `timeout` has passed; what was seen last.
std::string wait_for_stopped_page(const std::string& display_name, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string seen = stopped_page_seen(display_name);
  while (seen != "the stopped page" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(200ms);
    seen = stopped_page_seen(display_name);
  }
  return seen;
}

// A bundle of its own under `root`, the executable copied beside resources of the test's
// choosing: the real template database, and `node` with `server.js` only when a script is
// given. Returns the executable.
fs::path make_bundle(const fs::path& root, const std::optional<std::string>& server_script,
                     const std::string& env_file = "") {
  const fs::path contents = root / "Velkora.app/Contents";
  const fs::path real = fs::path(VELKORA_BUNDLE_DIR) / "Contents/Resources";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources/standalone");
  fs::copy_file(VELKORA_EXECUTABLE, contents / "MacOS/velkora");
  fs::copy_file(real / "standalone/template.db", contents / "Resources/standalone/template.db");
  if (server_script) {
    fs::copy_file(real / "node", contents / "Resources/node");
    velkora::testing::write_file(contents / "Resources/standalone/server.js", *server_script);
    velkora::testing::write_file(contents / "Resources/standalone/qel-public.env", env_file);
  }
  return contents / "MacOS/velkora";
}

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(velkora::server::port_in_use()) << "127.0.0.1:3000 is taken"; }
};

}  // namespace

// However the application ends, its server ends with it and frees the port. Each way starts
// the application, waits for the server's page, and ends it.
enum class Ending { Sigterm, CloseWindow, LoseDisplay, Sigkill };

struct EndCase {
  const char* name;
  bool stdout_closed;  // started with its standard output closed
  Ending ending;
  const char* status;  // how the application ends
  bool orderly;        // its own exit ran: no stray status line, nothing of it left behind
};

class AppEnds : public AppE2E, public ::testing::WithParamInterface<EndCase> {};

TEST_P(AppEnds, TheServerEndsWithTheApplication) {
  const EndCase& c = GetParam();
  Launch launch;
  Subprocess app(c.stdout_closed ? std::vector<std::string>{"sh", "-c", "exec \"$0\" >&-", VELKORA_EXECUTABLE}
                                 : std::vector<std::string>{VELKORA_EXECUTABLE},
                 launch.env());
  ASSERT_TRUE(wait_for_page_load(60s)) << app.err();
  const pid_t server = launch.server_pid();
  ASSERT_GT(server, 0);  // never kill(-1, ...)
  EXPECT_TRUE(velkora::testing::process_exists(server));
  EXPECT_EQ(velkora::testing::read_file(launch.data() / "local.db").substr(0, 15), "SQLite format 3");

  switch (c.ending) {
    case Ending::Sigterm:
      app.signal(SIGTERM);
      break;
    case Ending::CloseWindow:
      ASSERT_TRUE(close_main_window(launch.display.name()));
      break;
    case Ending::LoseDisplay:
      // Ends the application from inside Xlib.
      launch.display.kill_now();
      break;
    case Ending::Sigkill:
      // No exit event: the kill ends the application without running any of its code.
      app.signal(SIGKILL);
      break;
  }
  const auto status = app.wait(30s);
  ASSERT_TRUE(status) << "the application did not end";
  EXPECT_EQ(velkora::testing::describe_status(status), c.status) << app.err();
  EXPECT_TRUE(velkora::testing::wait_until_gone(server, 5s));
  EXPECT_FALSE(velkora::server::port_in_use());
  if (!c.orderly) return;
  EXPECT_EQ(app.err().find("Embedded server"), std::string::npos) << app.err();
  // Nothing of the application's is left: not the server, not a web-view process.
  bool group_empty = false;
  for (int i = 0; i < 100 && !group_empty; ++i) {
    group_empty = ::kill(-app.pid(), 0) != 0 && errno == ESRCH;
    if (!group_empty) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(group_empty);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, AppEnds,
    ::testing::Values(EndCase{"Sigterm", false, Ending::Sigterm, "exit 0", true},
                      EndCase{"SigtermWithStandardOutputClosed", true, Ending::Sigterm, "exit 0", true},
                      EndCase{"ClosingTheWindow", false, Ending::CloseWindow, "exit 0", true},
                      EndCase{"LosingTheDisplay", false, Ending::LoseDisplay, "exit 1", false},
                      EndCase{"KilledOutright", false, Ending::Sigkill, "signal 9", false}),
    [](const auto& row) { return std::string(row.param.name); });

// What the user waits for is the page's colour, not its load event; and the renderer variables
// the application sets for its web views stay out of the server's environment.
TEST_F(AppE2E, ThePageIsOnScreenSoonAfterItsLoadAndTheServerGetsNoRendererVariables) {
  Launch launch;
  Subprocess app({VELKORA_EXECUTABLE}, launch.env());
  ASSERT_TRUE(wait_for_page_load(60s)) << app.err();
  EXPECT_EQ(wait_for_centre_colour(launch.display.name(), "11,18,32", 10s), "11,18,32");
  const pid_t server = launch.server_pid();
  ASSERT_GT(server, 0);
  const std::string environment = velkora::testing::read_file("/proc/" + std::to_string(server) + "/environ");
  EXPECT_FALSE(environment.empty());
  EXPECT_EQ(environment.find("WEBKIT_"), std::string::npos);
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
}

TEST_F(AppE2E, ServerKilledFromOutsideIsReportedAndTheStoppedPageShown) {
  // Also when started with SIGCHLD ignored, which would have the kernel reap the server unseen.
  for (const bool sigchld_ignored : {false, true}) {
    SCOPED_TRACE(sigchld_ignored ? "SIGCHLD ignored" : "plain");
    Launch launch;
    const std::vector<std::string> argv =
        sigchld_ignored ? std::vector<std::string>{"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die",
                                                   VELKORA_EXECUTABLE}
                        : std::vector<std::string>{VELKORA_EXECUTABLE};
    Subprocess app(argv, launch.env());
    ASSERT_TRUE(wait_for_page_load(60s)) << app.err();
    // The demo page is dark; the error page is light.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(centre_colour(launch.display.name()), "11,18,32");
    const pid_t server = launch.server_pid();
    ASSERT_GT(server, 0);  // never kill(-1, ...)
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(app.wait_for_err("Embedded server exited: signal: 9 (SIGKILL)\n", 10s)) << app.err();
    EXPECT_EQ(wait_for_stopped_page(launch.display.name(), 20s), "the stopped page");
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait(30s));
  }
}

// The server dies while no page has finished loading, noticed by the monitor at about the
// moment of the watchdog's fifth pass (both 6 s after start-up): the monitor's "stopped" page
// must stay, and no later retry may load the start URL over it. (Which of the two threads
// comes first is chance here; the unit tests order them on purpose.)
TEST_F(AppE2E, StoppedPageStaysWhenTheServerDiesBeforeAnyPageLoaded) {
  velkora::testing::TempDir root;
  const fs::path health_log = root.path() / "health";
  // Answers the health request, noting when (milliseconds since the epoch); takes page
  // requests and never answers them.
  const std::string server = R"JS('use strict';
const net = require('net');
const fs = require('fs');
const token = process.env.VELKORA_LAUNCH_TOKEN;
net.createServer((sock) => {
  sock.on('error', () => {});
  sock.once('data', (data) => {
    if (!data.toString().includes('/api/health')) return;
    const body = `{"launch":"${token}"}`;
    sock.end(`HTTP/1.1 200 OK\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
    fs.appendFileSync(process.env.HEALTH_LOG, `${Date.now()}\n`);
  });
}).listen(3000, '127.0.0.1');
)JS";
  const fs::path executable = make_bundle(root.path(), server, "HEALTH_LOG=" + health_log.string() + "\n");
  Launch launch;
  Subprocess app({executable.string()}, launch.env());
  for (int i = 0; i < 600 && velkora::testing::read_file(health_log).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  const std::string ready_text = velkora::testing::read_file(health_log);
  ASSERT_FALSE(ready_text.empty()) << app.err();
  const std::chrono::system_clock::time_point ready{std::chrono::milliseconds(std::stoll(ready_text))};
  std::this_thread::sleep_until(ready + 5500ms);
  const pid_t server_pid = launch.server_pid();
  ASSERT_GT(server_pid, 0);
  ASSERT_EQ(::kill(server_pid, SIGKILL), 0);
  ASSERT_TRUE(app.wait_for_err("Embedded server exited: signal: 9 (SIGKILL)\n", 10s)) << app.err();
  // From now on a load of the start URL reaches this listener: none may come.
  velkora::testing::ForeignListener later(3000, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nnot the page");
  std::this_thread::sleep_until(ready + 9s);  // past the watchdog's last pass at 7.2 s
  EXPECT_THAT(later.request_lines(), ::testing::IsEmpty());
  EXPECT_EQ(stopped_page_seen(launch.display.name()), "the stopped page");
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
}

// A signal while the application still waits for its server ends it at once, as after start-up:
// the exit events kill the server. The wait itself would last 90 s with this server, which
// starts and then never listens; the window, built meanwhile, was never shown.
TEST_F(AppE2E, SignalDuringTheStartUpWaitEndsTheApplicationAndItsServer) {
  for (const int signum : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signum));
    velkora::testing::TempDir root;
    const fs::path started = root.path() / "started";
    const std::string server = R"JS('use strict';
require('fs').writeFileSync(process.env.STARTED_FILE, 'started');
setInterval(() => {}, 1000);
)JS";
    const fs::path executable = make_bundle(root.path(), server, "STARTED_FILE=" + started.string() + "\n");
    Launch launch;
    Subprocess app({executable.string()}, launch.env());
    for (int i = 0; i < 600 && !fs::exists(started); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(started)) << app.err();
    const pid_t server_pid = launch.server_pid();
    ASSERT_GT(server_pid, 0);
    // Well into the wait: a few of its cycles.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(main_window_viewable(launch.display.name()));
    app.signal(signum);
    const auto status = app.wait(30s);
    ASSERT_TRUE(status) << "the application went on waiting";
    EXPECT_EQ(velkora::testing::describe_status(status), "exit 0") << app.err();
    EXPECT_TRUE(velkora::testing::wait_until_gone(server_pid, 5s));
    // Cut short, the wait reports no outcome.
    EXPECT_EQ(app.err().find("Embedded server"), std::string::npos) << app.err();
  }
}

TEST_F(AppE2E, AnotherProgramOnPort3000IsNeverLoaded) {
  // Holds the port and notes what it is asked; answers like an older server would.
  velkora::testing::ForeignListener foreign(
      3000, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"ok\":true,\"launch\":\"stale\"}");
  Launch launch;
  Subprocess app({VELKORA_EXECUTABLE}, launch.env());
  EXPECT_TRUE(
      app.wait_for_err("Embedded server not ready on 127.0.0.1:3000: PortInUse. Not loading it.\n", 60s))
      << app.err();
  EXPECT_THAT(app.err(), ::testing::HasSubstr("Embedded server exited during startup: exit status: 1\n"));
  EXPECT_EQ(wait_for_stopped_page(launch.display.name(), 20s), "the stopped page");
  std::this_thread::sleep_for(3s);  // time for any stray load to arrive
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
  const auto request_lines = foreign.request_lines();
  ASSERT_FALSE(request_lines.empty());
  for (const auto& line : request_lines) EXPECT_EQ(line, "GET /api/health?launch=1 HTTP/1.1");
}

// A server that starts a helper process: the helper goes when the server is killed at exit,
// and when the monitor finds that the server has ended while the application runs.
TEST_F(AppE2E, TheServersHelperProcessesEndWithIt) {
  // Orphans come to the test, which can see them end, not to an init that may never reap them.
  velkora::testing::become_subreaper();
  for (const bool server_dies_first : {false, true}) {
    SCOPED_TRACE(server_dies_first ? "the server dies first" : "the application quits");
    velkora::testing::TempDir root;
    const fs::path helper_file = root.path() / "helper.pid";
    const fs::path requests = root.path() / "requests";
    const fs::path executable = make_bundle(
        root.path(), velkora::testing::read_file(fs::path(VELKORA_FIXTURES_DIR) / "servers/health.js"),
        "MODE=echo\nSPAWN_CHILD=" + helper_file.string() + "\nTIME_LOG=" + requests.string() + "\n");
    Launch launch;
    Subprocess app({executable.string()}, launch.env());
    std::string helper_text;
    for (int i = 0; i < 600 && (helper_text = velkora::testing::read_file(helper_file)).empty(); ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(helper_text.empty()) << app.err();
    const pid_t helper = std::stoi(helper_text);
    const pid_t server = launch.server_pid();
    ASSERT_GT(server, 0);
    if (server_dies_first) {
      // Ready, and the page asked for: the monitor watches the server now.
      const auto page_requested = [&] {
        const std::string log = velkora::testing::read_file(requests);
        const auto first = log.find("request ");
        return first != std::string::npos && log.find("request ", first + 1) != std::string::npos;
      };
      for (int i = 0; i < 600 && !page_requested(); ++i) std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(page_requested()) << app.err();
      ASSERT_EQ(::kill(server, SIGKILL), 0);
      ASSERT_TRUE(app.wait_for_err("Embedded server exited: signal: 9 (SIGKILL)\n", 30s)) << app.err();
      EXPECT_TRUE(velkora::testing::wait_until_gone(helper, 10s));
      EXPECT_FALSE(app.wait(0ms)) << "the application should still run";
    }
    app.signal(SIGTERM);
    EXPECT_EQ(velkora::testing::describe_status(app.wait(30s)), "exit 0") << app.err();
    EXPECT_TRUE(velkora::testing::wait_until_gone(helper, 10s));
    if (::kill(helper, 0) == 0) ::kill(helper, SIGKILL);
    EXPECT_TRUE(velkora::testing::wait_until_group_gone(server, 10s));
  }
}

TEST_F(AppE2E, ServerLeftOverFromAnEarlierRunIsKilledAtTheNextLaunch) {
  Launch launch;
  // A server of this bundle that outlived its application (say, one started by an earlier
  // version), still holding the port, recorded in the pid file.
  const fs::path resources = fs::path(VELKORA_BUNDLE_DIR) / "Contents/Resources";
  Subprocess old({(resources / "node").string(), (resources / "standalone/server.js").string()},
                 {{"PORT", "3000"}, {"HOSTNAME", "127.0.0.1"}});
  for (int i = 0; i < 200 && !velkora::server::port_in_use(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(velkora::server::port_in_use());
  fs::create_directories(launch.data());
  velkora::testing::write_file(launch.data() / "server.pid", std::to_string(old.pid()));

  Subprocess app({VELKORA_EXECUTABLE}, launch.env());
  const auto status = old.wait(30s);
  ASSERT_TRUE(status) << app.err();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
      << velkora::testing::describe_status(status);
  EXPECT_TRUE(wait_for_page_load(60s)) << app.err();
  EXPECT_NE(launch.server_pid(), old.pid());
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
}

TEST_F(AppE2E, MissingNodeShowsTheStoppedPageWithTheSystemError) {
  velkora::testing::TempDir bundle;
  const fs::path executable = make_bundle(bundle.path(), std::nullopt);
  Launch launch;
  Subprocess app({executable.string()}, launch.env());
  ASSERT_TRUE(
      app.wait_for_err("Failed to start embedded server: No such file or directory (os error 2)\n", 60s))
      << app.err();
  EXPECT_EQ(wait_for_stopped_page(launch.display.name(), 20s), "the stopped page");
  EXPECT_FALSE(fs::exists(launch.data() / "server.pid"));
  EXPECT_TRUE(fs::exists(launch.data() / "local.db"));
  app.signal(SIGTERM);
  const auto status = app.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The early failure skips the wait: no status line follows.
  EXPECT_EQ(app.err().find("Embedded server"), std::string::npos) << app.err();
}
