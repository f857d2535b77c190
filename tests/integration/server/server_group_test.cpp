// The server leads a process group of its own, and every road that ends it ends what it
// started too: the exit event, its own end (seen by the monitor's poll) and the death of the
// application without any of its code running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/shell/fake/fake_backend.hpp"
#include "src/server/launch.hpp"
#include "src/server/monitor.hpp"
#include "tests/integration/server/bundle.hpp"
#include "tests/support/subprocess.hpp"

using namespace velkora::server;
using namespace velkora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The text of `path` once something has been written there; empty when `timeout` passed first.
std::string wait_for_text(const fs::path& path, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::string text = read_file(path);
  while (text.empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
    text = read_file(path);
  }
  return text;
}

class ServerGroup : public ::testing::Test {
 protected:
  void SetUp() override { become_subreaper(); }

  // A bundle whose server starts a helper process in `mode` and records the helper's id.
  TestBundle bundle(const std::string& mode) {
    return TestBundle(mode, free_port(), "SPAWN_CHILD=" + helper_file() + "\n");
  }
  std::string helper_file() const { return (dir_.path() / "helper.pid").string(); }
  pid_t helper() const {
    const std::string text = wait_for_text(helper_file(), 10s);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  TempDir dir_;
};

// Leaves nothing running whatever the test did.
struct GroupReaper {
  pid_t pgid;
  pid_t helper = -1;
  ~GroupReaper() {
    if (pgid > 0 && ::kill(-pgid, SIGKILL) == 0) wait_until_group_gone(pgid, 10s);
    for (pid_t pid : {pgid, helper}) {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) wait_until_gone(pid, 10s);
    }
  }
};

}  // namespace

TEST_F(ServerGroup, TheServerLeadsItsOwnGroupAndTheExitEventEndsAllOfIt) {
  auto b = bundle("echo");
  auto launched = launch_server_from(b.resources(), b.identifier());
  ASSERT_TRUE(launched) << launched.error().text;
  const pid_t server = launched->handle.pid();
  GroupReaper reaper{server};
  EXPECT_EQ(::getpgid(server), server);
  EXPECT_NE(::getpgid(server), ::getpgrp());
  const pid_t helper = reaper.helper = this->helper();
  ASSERT_GT(helper, 0);
  EXPECT_EQ(::getpgid(helper), server);

  auto record = std::make_shared<ServerProcess>();
  record->server.emplace(std::move(launched->handle));
  auto fake = velkora::shell::fake::make_fake_app(
      {}, {{typeid(ServerProcess), std::static_pointer_cast<void>(record)}});
  on_run_event(fake.app, velkora::shell::RunEvent::Exit);
  EXPECT_TRUE(wait_until_gone(helper, 10s));
  EXPECT_TRUE(wait_until_group_gone(server, 10s));
}

TEST_F(ServerGroup, AServerThatEndsByItselfTakesItsHelpersAlongWhenPolled) {
  auto b = bundle("exit1");
  auto launched = launch_server_from(b.resources(), b.identifier());
  ASSERT_TRUE(launched) << launched.error().text;
  const pid_t server = launched->handle.pid();
  GroupReaper reaper{server};
  const pid_t helper = reaper.helper = this->helper();
  ASSERT_GT(helper, 0);
  std::optional<WaitStatus> status;
  for (int i = 0; i < 1000 && !status; ++i) {
    if (auto polled = launched->handle.poll(); polled && *polled) status = *polled;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_status_text(*status), "exit status: 1");
  EXPECT_TRUE(wait_until_gone(helper, 10s)) << "the helper outlived its server";
  EXPECT_TRUE(wait_until_group_gone(server, 10s));
}

TEST_F(ServerGroup, KillingTheApplicationOutrightEndsTheServersWholeGroup) {
  auto b = bundle("echo");
  fs::create_directories(b.data());
  // The application is a child of the test that launches the server, waits for the helper and
  // is then killed: none of its code runs after that.
  const pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    auto launched = launch_server_from(b.resources(), b.identifier());
    if (!launched || wait_for_text(helper_file(), 10s).empty()) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(app, &status, 0), app);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << describe_status(status);
  const pid_t server = static_cast<pid_t>(std::stol(read_file(b.data() / "server.pid")));
  GroupReaper reaper{server};
  const pid_t helper = reaper.helper = this->helper();
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(wait_until_gone(helper, 10s)) << "the helper outlived the application";
  EXPECT_TRUE(wait_until_group_gone(server, 10s));
}
