/*
 * Tests the startup sequence that turns the server's wait outcome into a main window, plus the
 * threads and event handlers that run after it. A Fixture registers a shared ServerProcess record
 * as app state. finish_startup stores the server handle there and opens the window on either the
 * local server URL or an error page; when the server is ready, it also starts a monitor and a
 * watchdog that re-requests the start URL until a page finishes loading. The monitor polls the
 * child at its interval and reports an exit by showing the stopped page and emptying the record.
 * Tests that keep a live child reset the record under its lock so the monitor returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "platform/shell/fake/fake_backend.hpp"
#include "src/server/error_page.hpp"
#include "src/server/main_window.hpp"
#include "src/server/monitor.hpp"
#include "src/server/readiness.hpp"
#include "tests/support/subprocess.hpp"

using namespace velkora::server;
namespace shell = velkora::shell;
using shell::PageLoadEvent;
using shell::fake::FakeWindow;
using velkora::testing::Subprocess;
using namespace std::chrono_literals;

namespace {

struct Fixture {
  // Registered under ServerProcess's type so the code under test finds it as app state, while the
  // test keeps its own pointer to inspect and reset it.
  std::shared_ptr<ServerProcess> record = std::make_shared<ServerProcess>();
  shell::fake::FakeApp fake =
      shell::fake::make_fake_app({}, {{typeid(ServerProcess), std::static_pointer_cast<void>(record)}});
  shell::App& app() { return fake.app; }
  // at(0) throws if no window was built, failing the test instead of reading past the end.
  std::shared_ptr<FakeWindow> window() { return fake.backend->windows.at(0); }
};

shell::WindowSpec main_spec() {
  shell::WindowSpec spec;
  spec.label = "main";
  return spec;
}

// No wait, and 20 ms monitor and retry intervals, so the background threads act within a few
// tenths of a second.
constexpr StartupTimings kFast{.wait = {}, .monitor_interval = 20ms, .retry_interval = 20ms};

// A real child process that is still running, and its handle.
struct LiveChild {
  // Runs for 30 seconds, long enough that the monitor never sees it exit during a test.
  Subprocess child{{"sleep", "30"}};
  ServerProcessHandle handle() const { return ServerProcessHandle(child.pid()); }
};

}  // namespace

TEST(Startup, ReadyOpensTheServerWithEveryWindowSetting) {
  Fixture f;
  LiveChild server;
  ASSERT_TRUE(finish_startup(f.app(), server.handle(), ServerStatus::Ready, kFast));
  ASSERT_EQ(f.fake.backend->windows.size(), 1u);
  const auto& spec = f.window()->spec();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.url, "http://127.0.0.1:3000/");
  EXPECT_EQ(spec.title, "Velkora");
  EXPECT_EQ(spec.inner_size.width, 1280);
  EXPECT_EQ(spec.inner_size.height, 860);
  ASSERT_TRUE(spec.min_inner_size);
  EXPECT_EQ(spec.min_inner_size->width, 820);
  EXPECT_EQ(spec.min_inner_size->height, 560);
  EXPECT_TRUE(spec.center);
  EXPECT_FALSE(spec.drag_drop_handler);
  EXPECT_TRUE(spec.exit_on_close);
  // Read under the record's own lock because the monitor thread uses it at the same time.
  std::lock_guard lock(f.record->lock);
  ASSERT_TRUE(f.record->server);
  EXPECT_EQ(f.record->server->pid(), server.child.pid());
  f.record->server.reset();  // lets the monitor end
}

TEST(Startup, WatchdogRequestsTheStartUrlSixTimesThenStops) {
  Fixture f;
  LiveChild server;
  ASSERT_TRUE(finish_startup(f.app(), server.handle(), ServerStatus::Ready, kFast));
  // The fake window never finishes a load by itself, so the watchdog runs its full six passes.
  ASSERT_TRUE(f.window()->wait_for_navigations(6, 5s));
  std::this_thread::sleep_for(200ms);  // ten more intervals: no seventh request
  EXPECT_THAT(
      f.window()->navigations(),
      ::testing::ElementsAre("http://127.0.0.1:3000/", "http://127.0.0.1:3000/", "http://127.0.0.1:3000/",
                             "http://127.0.0.1:3000/", "http://127.0.0.1:3000/", "http://127.0.0.1:3000/"));
  std::lock_guard lock(f.record->lock);
  f.record->server.reset();
}

TEST(Startup, WatchdogStopsAtTheFirstFinishedLoadOfAnyPage) {
  Fixture f;
  LiveChild server;
  {
    std::lock_guard lock(f.record->lock);
    // Filled by hand because the watchdog is started directly here, without finish_startup.
    f.record->server.emplace(server.handle());
  }
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  auto window = std::make_shared<FakeWindow>(main_spec());
  // `loaded` is shared between the watchdog and the page-load handler, and the watchdog stops once
  // it sees it set.
  std::thread watchdog(load_retry_watchdog, f.app(), shell::Window(window), "http://127.0.0.1:3000/", loaded,
                       30ms);
  ASSERT_TRUE(window->wait_for_navigations(2, 5s));
  MainPageLoadState state{"script", loaded};
  // A URL outside the server's own, to show that a finished load of any page ends the watchdog.
  on_main_page_load(shell::Window(window), "https://accounts.example.org/", PageLoadEvent::Started, state);
  EXPECT_FALSE(loaded->load());  // a started load changes nothing
  on_main_page_load(shell::Window(window), "https://accounts.example.org/", PageLoadEvent::Finished, state);
  watchdog.join();
  // Fewer than six requests shows that the watchdog stopped before its last pass.
  EXPECT_LT(window->navigations().size(), 6u);
}

// The server dies before any page has finished loading: the monitor's "stopped" page must stay
// the last load, whatever passes the watchdog has left.
TEST(Startup, StoppedPageShownByTheMonitorIsNeverReplacedByARetry) {
  struct Case {
    std::chrono::milliseconds monitor, retry;
  } cases[] = {
      {20ms, 30ms},  // the monitor acts between the watchdog's first passes
      {45ms, 10ms},  // ... near its last one
      {25ms, 25ms},  // both wake at about the same moments
  };
  for (const auto& c : cases) {
    Fixture f;
    // Exits with status 1 at once, so the monitor's first look finds it gone.
    Subprocess child({"sh", "-c", "exit 1"});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(finish_startup(f.app(), ServerProcessHandle(child.pid()), ServerStatus::Ready,
                               {.wait = {}, .monitor_interval = c.monitor, .retry_interval = c.retry}));
    ASSERT_TRUE(f.window()->wait_for_navigations(1, 5s));
    // Six retry intervals cover every watchdog pass, plus a margin; e.g. with a 30 ms retry the
    // test sleeps 280 ms.
    std::this_thread::sleep_for(c.retry * 6 + 100ms);  // every pass of the watchdog is over
    (void)::testing::internal::GetCapturedStderr();
    const auto navigations = f.window()->navigations();
    ASSERT_FALSE(navigations.empty());
    // The stopped page must be the last navigation and appear only once: a later retry would push
    // it from the end, and a second report would count twice.
    EXPECT_EQ(navigations.back(), error_page_url(2)) << c.monitor.count() << "/" << c.retry.count();
    EXPECT_EQ(std::count(navigations.begin(), navigations.end(), error_page_url(2)), 1);
  }
}

TEST(Startup, NotReadyShowsTheStatusPageAndStartsNoThread) {
  for (auto status : {ServerStatus::PortInUse, ServerStatus::Crashed, ServerStatus::TimedOut}) {
    Fixture f;
    LiveChild server;
    ASSERT_TRUE(finish_startup(f.app(), server.handle(), status, kFast));
    // The status number picks the page, matching ServerStatus's fixed values.
    EXPECT_EQ(f.window()->spec().url, error_page_url(static_cast<std::uint8_t>(status)));
    std::this_thread::sleep_for(150ms);
    // Pages for statuses other than Ready start no watchdog, so no navigations follow the initial
    // open.
    EXPECT_TRUE(f.window()->navigations().empty());  // no watchdog
    std::lock_guard lock(f.record->lock);
    EXPECT_TRUE(f.record->server);  // kept until the exit event, no monitor
  }
}

TEST(Startup, EarlyFailureShowsTheCrashedPageAndStoresNothing) {
  Fixture f;
  // Neither a handle nor a status: the crashed page is shown and the record stays empty.
  ASSERT_TRUE(finish_startup(f.app(), std::nullopt, std::nullopt, kFast));
  EXPECT_EQ(f.window()->spec().url, error_page_url(2));
  std::lock_guard lock(f.record->lock);
  EXPECT_FALSE(f.record->server);
}

TEST(Startup, FailedWindowBuildIsHandedBackAndStartsNoThread) {
  Fixture f;
  // Makes the fake backend refuse every window build with this message.
  f.fake.backend->fail_build = "no display";
  LiveChild server;
  const auto result = finish_startup(f.app(), server.handle(), ServerStatus::Ready, kFast);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no display");
  // Gives a monitor, had one started, time to take the record.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(f.record->lock);
  EXPECT_TRUE(f.record->server);  // no monitor took it
}

// The main window built during the wait stays hidden and empty until the wait's outcome is
// known; it is then opened on that outcome's start URL, and no second window is built.
TEST(Startup, WindowBuiltDuringTheWaitOpensOnTheStartUrlOnlyAfterIt) {
  for (auto status :
       {ServerStatus::Ready, ServerStatus::PortInUse, ServerStatus::Crashed, ServerStatus::TimedOut}) {
    SCOPED_TRACE(std::string(status_name(status)));
    const std::string start_url = status == ServerStatus::Ready
                                      ? "http://127.0.0.1:3000/"
                                      : error_page_url(static_cast<std::uint8_t>(status));
    Fixture f;
    LiveChild server;
    // Built before any status is known: deferred, hidden and with no page.
    auto hidden = build_hidden_main_window(f.app());
    ASSERT_TRUE(hidden);
    const auto window = f.window();
    EXPECT_TRUE(window->spec().deferred);
    EXPECT_FALSE(window->native().visible);
    EXPECT_EQ(window->native().page_url, "");
    EXPECT_EQ(window->spec().title, "Velkora");
    EXPECT_TRUE(window->spec().exit_on_close);
    EXPECT_FALSE(window->spec().drag_drop_handler);

    // Handing over the hidden window reuses it, so the backend still holds a single window.
    ASSERT_TRUE(finish_startup(f.app(), server.handle(), status, kFast, std::move(*hidden)));
    EXPECT_EQ(f.fake.backend->windows.size(), 1u);
    EXPECT_EQ(window->opened(), start_url);
    EXPECT_TRUE(window->native().visible);
    // Its page-load handler got the start URL too: the back bar leads there.
    window->page_load("https://accounts.google.com/", PageLoadEvent::Finished);
    ASSERT_EQ(window->scripts().size(), 1u);
    // The script carries this status's start URL, not always the server URL.
    EXPECT_EQ(window->scripts()[0], back_bar_script(start_url));
    std::lock_guard lock(f.record->lock);
    EXPECT_TRUE(f.record->server);
    f.record->server.reset();  // lets the monitor end
  }
}

TEST(StartupDeathTest, MissingServerRecordIsFatal) {
  auto fake = shell::fake::make_fake_app();
  LiveChild server;
  // finish_startup must abort with a message containing "not registered" when the app holds no
  // ServerProcess record; the death test runs it in a child process.
  EXPECT_DEATH((void)finish_startup(fake.app, server.handle(), ServerStatus::Ready, kFast), "not registered");
}

TEST(PageLoad, BackBarOnlyForFinishedLoadsOfSignInHosts) {
  struct Case {
    const char* url;
    PageLoadEvent event;
    bool bar;
  } cases[] = {
      {"https://accounts.google.com/signin", PageLoadEvent::Finished, true},
      {"https://google.com/", PageLoadEvent::Finished, true},
      {"https://ACCOUNTS.Google.com/", PageLoadEvent::Finished, true},  // the parser lower-cases hosts
      {"https://velkora.auth.eu-west-1.amazoncognito.com/login", PageLoadEvent::Finished, true},
      {"https://accounts.google.com:8443/", PageLoadEvent::Finished, true},
      {"https://accounts.google.com/signin", PageLoadEvent::Started, false},
      {"https://accounts.google.com./", PageLoadEvent::Finished, false},
      {"https://notgoogle.com/", PageLoadEvent::Finished, false},
      {"https://google.com.evil.example/", PageLoadEvent::Finished, false},
      {"https://com/", PageLoadEvent::Finished, false},
      {"http://127.0.0.1:3000/", PageLoadEvent::Finished, false},
      {"data:text/html,google.com", PageLoadEvent::Finished, false},
      {"about:blank", PageLoadEvent::Finished, false},
  };
  for (const auto& c : cases) {
    auto window = std::make_shared<FakeWindow>(main_spec());
    // A fresh window and a cleared flag for each case, so one case's script or load cannot leak
    // into the next.
    MainPageLoadState state{back_bar_script("http://127.0.0.1:3000/"),
                            std::make_shared<std::atomic<bool>>(false)};
    on_main_page_load(shell::Window(window), c.url, c.event, state);
    // Every finished load sets the flag, whether or not the host gets a bar; started loads never
    // do.
    EXPECT_EQ(state.loaded->load(), c.event == PageLoadEvent::Finished) << c.url;
    EXPECT_EQ(window->scripts().size(), c.bar ? 1u : 0u) << c.url;
    if (c.bar) {
      EXPECT_EQ(window->scripts()[0], state.back_bar_script);
    }
  }
}

TEST(BackBar, ScriptCarriesTheStartUrlAsAStringLiteral) {
  const std::string script = back_bar_script("http://127.0.0.1:3000/");
  EXPECT_EQ(script.find("__APP_URL__"), std::string::npos);
  EXPECT_NE(script.find("const appUrl = \"http://127.0.0.1:3000/\";"), std::string::npos);
  EXPECT_NE(script.find("z-index:2147483647;height:34px;"), std::string::npos);
  // A quote in the URL is escaped inside the JavaScript string, so it cannot end the literal
  // early.
  EXPECT_NE(back_bar_script("a\"b").find("const appUrl = \"a\\\"b\";"), std::string::npos);
  // Text the JSON writer cannot take falls back to "/".
  EXPECT_NE(back_bar_script("\xff").find("const appUrl = \"/\";"), std::string::npos);
}

TEST(Monitor, ReportsAnExitShowsTheStoppedPageAndEmptiesTheRecord) {
  Fixture f;
  ASSERT_TRUE(finish_startup(f.app(), std::nullopt, std::nullopt, kFast));  // a window to drive
  Subprocess child({"sh", "-c", "exit 1"});
  {
    std::lock_guard lock(f.record->lock);
    // The handle is built from the bare pid of the child.
    f.record->server.emplace(child.pid());
  }
  ::testing::internal::CaptureStderr();
  // The child has already exited, so the monitor's first poll sees the exit and the join returns
  // soon.
  std::thread monitor(server_monitor, f.app(), shell::Window(f.window()), 20ms);
  monitor.join();
  // The exit is reported in the form exit_status_text gives.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Embedded server exited: exit status: 1\n");
  EXPECT_THAT(f.window()->navigations(), ::testing::ElementsAre(error_page_url(2)));
  std::lock_guard lock(f.record->lock);
  EXPECT_FALSE(f.record->server);
}

TEST(Monitor, FailingWaitCountsAsRunningAndAnEmptyRecordEndsIt) {
  Fixture f;
  ASSERT_TRUE(finish_startup(f.app(), std::nullopt, std::nullopt, kFast));
  {
    std::lock_guard lock(f.record->lock);
    f.record->server.emplace(1);  // not our child: every wait fails
  }
  ::testing::internal::CaptureStderr();
  std::thread monitor(server_monitor, f.app(), shell::Window(f.window()), 10ms);
  // Lets many 10 ms polls fail in a row, to show that failures neither report nor navigate.
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard lock(f.record->lock);
    f.record->server.reset();  // as the exit handler does
  }
  monitor.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(f.window()->navigations().empty());

  // Without a record the monitor returns at its first look, leaving the window alone.
  auto stateless = shell::fake::make_fake_app();
  ::testing::internal::CaptureStderr();
  // Runs on the calling thread and returns at once, because this app holds no ServerProcess.
  server_monitor(stateless.app, shell::Window(f.window()), 1ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(f.window()->navigations().empty());
}

TEST(RunEvent, ExitKillsARunningServerAndOtherEventsDoNothing) {
  Fixture f;
  Subprocess child({"sleep", "30"});
  {
    std::lock_guard lock(f.record->lock);
    f.record->server.emplace(child.pid());
  }
  // Repeated events other than Exit must leave the child alone.
  for (int i = 0; i < 5; ++i) {
    on_run_event(f.app(), shell::RunEvent::Ready);
    on_run_event(f.app(), shell::RunEvent::ExitRequested);
  }
  // Nothing comes back within 50 ms, so the child is still running.
  EXPECT_FALSE(child.wait(50ms));
  on_run_event(f.app(), shell::RunEvent::Exit);
  const auto status = child.wait(5s);
  ASSERT_TRUE(status);
  // The child ended by SIGKILL rather than by exiting.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  std::lock_guard lock(f.record->lock);
  // The Exit event also empties the record.
  EXPECT_FALSE(f.record->server);
}

// Harmless: no output, no fatal error, and the record left as it was.
TEST(RunEvent, ExitWithNothingHeldOrNoRecordIsHarmless) {
  Fixture f;
  auto stateless = shell::fake::make_fake_app();
  ::testing::internal::CaptureStderr();
  // f holds an empty record and stateless holds none; both must pass silently.
  on_run_event(f.app(), shell::RunEvent::Exit);
  on_run_event(stateless.app, shell::RunEvent::Exit);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  {
    std::lock_guard lock(f.record->lock);
    EXPECT_FALSE(f.record->server);
  }
  // Exit does not create a record where none was registered.
  EXPECT_EQ(stateless.app.try_state<ServerProcess>(), nullptr);
}
