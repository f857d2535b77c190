#include "src/server/readiness.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/util/spawn.hpp"
#include "src/server/launch.hpp"
#include "tests/integration/server/bundle.hpp"
#include "tests/support/foreign_listener.hpp"
#include "tests/support/subprocess.hpp"

using namespace velkora::server;
using namespace velkora::testing;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  ServerStatus status;
  std::string stderr_text;
  std::optional<int> exit_status;
};

// Launches the fixture in `mode` and waits with a short deadline; the server is killed after.
Outcome launch_and_wait(const std::string& mode, std::uint16_t port, std::chrono::milliseconds deadline = 2s,
                        const std::string& extra_env = "") {
  TestBundle bundle(mode, port, extra_env);
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  EXPECT_TRUE(launched);
  if (!launched) return {ServerStatus::Crashed, "", std::nullopt};
  testing::internal::CaptureStderr();
  const auto status =
      wait_until_ready(launched->handle, launched->token, {.port = port, .deadline = deadline});
  Outcome outcome{status, testing::internal::GetCapturedStderr(), launched->handle.exit_status()};
  launched->handle.kill();
  wait_until_gone(launched->handle.pid(), 5s);
  return outcome;
}

std::string not_ready_line(std::uint16_t port, const char* status) {
  return "Embedded server not ready on 127.0.0.1:" + std::to_string(port) + ": " + status +
         ". Not loading it.\n";
}

}  // namespace

TEST(Readiness, RepliesThatCarryThePatternAreReady) {
  // Status codes and headers are not examined; chunking and invalid bytes don't hide it.
  // Ready ends the wait at once, so a long deadline costs nothing and spares a loaded machine's
  // slow node start a false TimedOut.
  for (const char* mode : {"echo", "error500", "header", "split", "invalid-utf8"}) {
    const auto outcome = launch_and_wait(mode, free_port(), 30s);
    EXPECT_EQ(outcome.status, ServerStatus::Ready) << mode;
    EXPECT_EQ(outcome.stderr_text, "") << mode;
  }
}

TEST(Readiness, RepliesWithoutTheExactPatternAreNeverReady) {
  // A stale token, a blank after the colon, upper-case digits, the pattern past the 4096-byte
  // cap: the wait runs to its deadline and then finds the port held.
  for (const char* mode : {"stale", "space", "upper", "beyond-cap"}) {
    const std::uint16_t port = free_port();
    const auto outcome = launch_and_wait(mode, port, 3s);
    EXPECT_EQ(outcome.status, ServerStatus::PortInUse) << mode;
    EXPECT_EQ(outcome.stderr_text, not_ready_line(port, "PortInUse")) << mode;
    EXPECT_FALSE(outcome.exit_status) << mode;
  }
}

TEST(Readiness, ATokenReplacedByTheEnvironmentFileIsNotTheLaunchToken) {
  const std::uint16_t port = free_port();
  const auto outcome =
      launch_and_wait("echo", port, 3s, "VELKORA_LAUNCH_TOKEN=0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(outcome.status, ServerStatus::PortInUse);
}

TEST(Readiness, ServerThatExitsIsCrashed) {
  const std::uint16_t port = free_port();
  const auto exited = launch_and_wait("exit1", port, 30s);
  EXPECT_EQ(exited.status, ServerStatus::Crashed);
  EXPECT_EQ(exited.stderr_text,
            "Embedded server exited during startup: exit status: 1\n" + not_ready_line(port, "Crashed"));
  ASSERT_TRUE(exited.exit_status);

  const auto killed = launch_and_wait("sigkill", port, 30s);
  EXPECT_EQ(killed.status, ServerStatus::Crashed);
  EXPECT_EQ(killed.stderr_text,
            "Embedded server exited during startup: signal: 9 (SIGKILL)\n" + not_ready_line(port, "Crashed"));
}

TEST(Readiness, AnotherProgramOnThePortGivesPortInUse) {
  for (const std::string reply : {"", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"launch\":\"nope\"}"}) {
    const std::uint16_t port = free_port();
    velkora::testing::ForeignListener foreign(port, reply);
    const auto outcome = launch_and_wait("echo", port, 30s);  // the server cannot bind and exits
    EXPECT_EQ(outcome.status, ServerStatus::PortInUse) << reply;
    EXPECT_THAT(outcome.stderr_text,
                testing::StartsWith("Embedded server exited during startup: exit status: 1\n"));
    EXPECT_THAT(outcome.stderr_text, testing::EndsWith(not_ready_line(port, "PortInUse")));
  }
}

TEST(Readiness, SilentListenerHoldsEveryCycleThenIsFoundAtTheDeadline) {
  const std::uint16_t port = free_port();
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = launch_and_wait("silent", port, 2s);
  EXPECT_EQ(outcome.status, ServerStatus::PortInUse);
  // Each cycle waits out the 800 ms receive time-out; the wait ends within one cycle of the
  // deadline (a generous bound: this checks termination, not speed).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Readiness, NoAttemptOutlastsTheDeadline) {
  // A reply dripped a byte at a time, each byte restarting the receive time-out: one attempt
  // would take 10 s. The wait still ends at its 1 s deadline (bound generous: termination).
  const std::uint16_t port = free_port();
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = launch_and_wait("drip", port, 1s);
  EXPECT_EQ(outcome.status, ServerStatus::PortInUse);
  EXPECT_EQ(outcome.stderr_text, not_ready_line(port, "PortInUse"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);

  // A listener whose accept queue is full: a plain connect would wait minutes for it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);  // fills the queue
  const auto attempt_started = std::chrono::steady_clock::now();
  EXPECT_FALSE(health_attempt(std::string(32, 'a'), ntohs(addr.sin_port), attempt_started + 500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - attempt_started, 5s);
  ::close(queued);
  ::close(listener);
}

TEST(Readiness, ServerThatNeverListensTimesOutAndKeepsRunning) {
  TestBundle bundle("never-listen");
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_TRUE(launched);
  testing::internal::CaptureStderr();
  const auto status =
      wait_until_ready(launched->handle, launched->token, {.port = bundle.port(), .deadline = 1s});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), not_ready_line(bundle.port(), "TimedOut"));
  EXPECT_EQ(status, ServerStatus::TimedOut);
  EXPECT_TRUE(process_exists(launched->handle.pid()));
  auto polled = launched->handle.poll();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(*polled);
  launched->handle.kill();
  EXPECT_TRUE(wait_until_gone(launched->handle.pid(), 5s));
}

// The pauses between attempts are the caller's to spend; one that answers false (the
// application is ending) ends the wait there: no status, no line, and the server left alone.
TEST(Readiness, APauseThatAnswersFalseEndsTheWaitWithoutAStatus) {
  TestBundle bundle("never-listen");
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_TRUE(launched);
  std::vector<std::chrono::milliseconds> pauses;
  testing::internal::CaptureStderr();
  const auto status = wait_until_ready(launched->handle, launched->token, {.port = bundle.port()},
                                       [&](std::chrono::milliseconds pause) {
                                         pauses.push_back(pause);
                                         return pauses.size() < 3;
                                       });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(status);
  EXPECT_THAT(pauses, ::testing::ElementsAre(300ms, 300ms, 300ms));
  EXPECT_TRUE(process_exists(launched->handle.pid()));
  launched->handle.kill();
  EXPECT_TRUE(wait_until_gone(launched->handle.pid(), 5s));
}

TEST(Readiness, HealthRequestIsTheExactSeventyEightBytes) {
  const std::uint16_t port = 3000;  // the request names the port; nothing connects to it here
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string received;
  std::thread peer([&] {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[256];
    ssize_t n;
    while (received.size() < 78 && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
      received.append(buf, static_cast<std::size_t>(n));
    ::close(c);
  });
  EXPECT_FALSE(health_attempt(std::string(32, 'a'), ntohs(addr.sin_port)));
  peer.join();
  ::close(fd);
  const std::string expected =
      "GET /api/health?launch=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
      "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(received, expected);
  EXPECT_EQ(expected.size() - std::to_string(ntohs(addr.sin_port)).size() + std::to_string(port).size(), 78u);
}

TEST(PortProbe, RefusedIsFreeAndAListenerIsInUse) {
  const std::uint16_t port = free_port();
  EXPECT_FALSE(port_in_use(port));
  velkora::testing::ForeignListener foreign(port, "");
  EXPECT_TRUE(port_in_use(port));
}

// Once its exit is collected, the handle's id may name another process, and its group another
// group: kill must signal nothing. Here the group outlives its leader through a member that has
// ended but is not collected, so that a live process can join it after the leader is gone.
TEST(ProcessHandle, PollCollectsOnceAndKillSparesACollectedProcess) {
  std::vector<pid_t> children;
  struct Reaper {
    std::vector<pid_t>& pids;
    ~Reaper() {
      for (const pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
      }
    }
  } reaper{children};
  const auto start = [&](std::vector<std::string> argv, pid_t group) {
    const auto pid = velkora::util::spawn({.argv = std::move(argv), .process_group = group});
    if (pid) children.push_back(*pid);
    return pid.value_or(-1);
  };
  const pid_t leader = start({"/bin/sleep", "30"}, 0);
  ASSERT_GT(leader, 0);
  ServerProcessHandle handle(leader);
  const pid_t ended_member = start({"/bin/true"}, leader);
  ASSERT_GT(ended_member, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended_member), &info, WEXITED | WNOWAIT), 0);  // not collected
  ::kill(leader, SIGUSR1);  // ends it with a status to collect
  std::optional<int> status;
  for (int i = 0; i < 500 && !status; ++i) {
    auto polled = handle.poll();
    ASSERT_TRUE(polled);
    status = *polled;
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_status_text(*status), "signal: 10 (SIGUSR1)");
  EXPECT_EQ(handle.poll().value(), status);  // not asked again
  std::erase(children, leader);

  const pid_t bystander = start({"/bin/sleep", "30"}, leader);
  ASSERT_GT(bystander, 0) << "the group is gone";
  handle.kill();
  // A SIGKILL sent before ends the process whatever comes after; this one ends it only if none was.
  ::kill(bystander, SIGTERM);
  int bystander_status = 0;
  ASSERT_EQ(::waitpid(bystander, &bystander_status, 0), bystander);
  std::erase(children, bystander);
  EXPECT_TRUE(WIFSIGNALED(bystander_status) && WTERMSIG(bystander_status) == SIGTERM)
      << "the handle signalled a group it no longer owns";
}
