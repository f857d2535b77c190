// The whole application under a virtual display, against the bundle's real node server on
// 127.0.0.1:3000: start-up, the server's death, quitting, a foreign program on the port, a
// server left over from an earlier run.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "src/context/build_settings.hpp"
#include "src/server/readiness.hpp"
#include "tests/e2e/app/x11_close.hpp"
#include "tests/support/display.hpp"
#include "tests/support/foreign_listener.hpp"
#include "tests/support/process.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkora::testing::IsolatedHome;
using velkora::testing::Subprocess;
using velkora::testing::VirtualDisplay;

namespace {

// GET on 127.0.0.1:3000; the body, or nothing when the request fails.
std::optional<std::string> http_get(const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: close\r\n\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  return reply.substr(body + 4);
}

// True once the demo page has loaded in a web view and reported it to its server.
bool wait_for_page_load(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (auto body = http_get("/api/loaded"); body && body->find("\"loadedAt\":null") == std::string::npos &&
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

class AppE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(velkora::server::port_in_use()) << "127.0.0.1:3000 is taken"; }
};

}  // namespace

TEST_F(AppE2E, ReadyStartLoadsTheServersPageAndSigtermKillsTheServer) {
  Launch launch;
  Subprocess app({VELKORA_EXECUTABLE}, launch.env());
  ASSERT_TRUE(wait_for_page_load(60s)) << app.err();
  const pid_t server = launch.server_pid();
  ASSERT_GT(server, 0);
  EXPECT_TRUE(velkora::testing::process_exists(server));
  EXPECT_EQ(velkora::testing::read_file(launch.data() / "local.db").substr(0, 15), "SQLite format 3");

  app.signal(SIGTERM);
  const auto status = app.wait(30s);
  ASSERT_TRUE(status) << "the application did not quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << velkora::testing::describe_status(status);
  EXPECT_TRUE(velkora::testing::wait_until_gone(server, 5s));
  EXPECT_FALSE(velkora::server::port_in_use());
  EXPECT_EQ(app.err().find("Embedded server"), std::string::npos) << app.err();
  // Nothing of the application's is left: not the server, not a web-view process.
  bool group_empty = false;
  for (int i = 0; i < 100 && !group_empty; ++i) {
    group_empty = ::kill(-app.pid(), 0) != 0 && errno == ESRCH;
    if (!group_empty) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(group_empty);
}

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
  Launch launch;
  Subprocess app({VELKORA_EXECUTABLE}, launch.env());
  ASSERT_TRUE(wait_for_page_load(60s)) << app.err();
  // The demo page is dark; the error page is light.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(centre_colour(launch.display.name()), "11,18,32");
  const pid_t server = launch.server_pid();
  ASSERT_GT(server, 0);  // never kill(-1, ...)
  ASSERT_EQ(::kill(server, SIGKILL), 0);
  ASSERT_TRUE(app.wait_for_err("Embedded server exited: signal: 9 (SIGKILL)\n", 10s)) << app.err();
  EXPECT_EQ(wait_for_centre_colour(launch.display.name(), "255,255,255", 20s), "255,255,255");
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
}

TEST_F(AppE2E, ClosingTheWindowQuitsAndKillsTheServer) {
  Launch launch;
  Subprocess app({VELKORA_EXECUTABLE}, launch.env());
  ASSERT_TRUE(wait_for_page_load(60s)) << app.err();
  const pid_t server = launch.server_pid();
  ASSERT_TRUE(close_main_window(launch.display.name()));
  const auto status = app.wait(30s);
  ASSERT_TRUE(status) << "the application did not quit";
  EXPECT_TRUE(velkora::testing::wait_until_gone(server, 5s));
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
  EXPECT_EQ(wait_for_centre_colour(launch.display.name(), "255,255,255", 20s), "255,255,255");
  std::this_thread::sleep_for(3s);  // time for any stray load to arrive
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
  const auto request_lines = foreign.request_lines();
  ASSERT_FALSE(request_lines.empty());
  for (const auto& line : request_lines) EXPECT_EQ(line, "GET /api/health?launch=1 HTTP/1.1");
}

TEST_F(AppE2E, ServerLeftOverFromAnAbortedRunIsKilledAtTheNextLaunch) {
  Launch launch;
  // Kept in scope: at its end it kills its whole process group, the old server included.
  Subprocess first({VELKORA_EXECUTABLE}, launch.env());
  ASSERT_TRUE(wait_for_page_load(60s)) << first.err();
  const pid_t old_server = launch.server_pid();
  ASSERT_GT(old_server, 0);
  // A kill ends the application without its exit event: the server stays behind.
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait(10s));
  ASSERT_TRUE(velkora::testing::process_exists(old_server));
  ASSERT_TRUE(velkora::server::port_in_use());

  Subprocess second({VELKORA_EXECUTABLE}, launch.env());
  EXPECT_TRUE(velkora::testing::wait_until_gone(old_server, 30s));
  EXPECT_TRUE(wait_for_page_load(60s)) << second.err();
  EXPECT_NE(launch.server_pid(), old_server);
  second.signal(SIGTERM);
  EXPECT_TRUE(second.wait(30s));
}

TEST_F(AppE2E, WorksWithStandardOutputClosed) {
  Launch launch;
  Subprocess app({"sh", "-c", "exec \"$0\" >&-", VELKORA_EXECUTABLE}, launch.env());
  ASSERT_TRUE(wait_for_page_load(60s)) << app.err();
  const pid_t server = launch.server_pid();
  app.signal(SIGTERM);
  EXPECT_TRUE(app.wait(30s));
  EXPECT_TRUE(velkora::testing::wait_until_gone(server, 5s));
}

TEST_F(AppE2E, MissingNodeShowsTheStoppedPageWithTheSystemError) {
  // A bundle of its own: the executable copied beside resources that lack `node`.
  velkora::testing::TempDir bundle;
  const fs::path contents = bundle.path() / "Velkora.app/Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources/standalone");
  fs::copy_file(VELKORA_EXECUTABLE, contents / "MacOS/velkora");
  fs::copy_file(fs::path(VELKORA_BUNDLE_DIR) / "Contents/Resources/standalone/template.db",
                contents / "Resources/standalone/template.db");
  Launch launch;
  Subprocess app({(contents / "MacOS/velkora").string()}, launch.env());
  ASSERT_TRUE(
      app.wait_for_err("Failed to start embedded server: No such file or directory (os error 2)\n", 60s))
      << app.err();
  EXPECT_EQ(wait_for_centre_colour(launch.display.name(), "255,255,255", 20s), "255,255,255");
  EXPECT_FALSE(fs::exists(launch.data() / "server.pid"));
  EXPECT_TRUE(fs::exists(launch.data() / "local.db"));
  app.signal(SIGTERM);
  const auto status = app.wait(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The early failure skips the wait: no status line follows.
  EXPECT_EQ(app.err().find("Embedded server"), std::string::npos) << app.err();
}
