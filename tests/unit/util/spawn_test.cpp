// Each option of the spawn against a real child, seen through /proc once the program runs.
#include "platform/util/spawn.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "tests/support/temp_dir.hpp"

using velkora::util::spawn;
using velkora::util::SpawnSpec;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Binary mode and the iterator pair keep every byte, including the NUL separators in cmdline and
// environ.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A spawned child, killed and collected on every path.
struct Child {
  // -1 means there is no child to kill or reap, so the destructor does nothing.
  pid_t pid = -1;
  explicit Child(pid_t running) : pid(running) {}
  // On success error stays 0; on failure pid stays -1 and error holds the errno value spawn
  // returned.
  explicit Child(const SpawnSpec& spec) {
    auto started = spawn(spec);
    if (started) pid = *started;
    error = started ? 0 : started.error();
  }
  // Killing and then reaping leaves no zombie, even when an assertion ended the test early.
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
  }
  // The wait status; the child is gone afterwards.
  int wait() {
    int status = 0;
    // The wait is retried when a signal interrupts it; afterwards pid is -1, so the destructor
    // does not wait a second time.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
  fs::path proc() const { return "/proc/" + std::to_string(pid); }
  // Lines in the status file look like "Name:\tvalue"; the search includes the newline before the
  // name so that a name ending in the same letters cannot match, and 3 skips the newline, colon
  // and tab, e.g. "SigBlk" puts the value 9 characters after the match.
  std::string status_line(const std::string& name) const {
    const std::string status = read_file(proc() / "status");
    const auto at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return "";
    const auto start = at + name.size() + 3;
    return status.substr(start, status.find('\n', start) - start);
  }
  // Each entry in the fd folder is named by its descriptor number.
  std::set<int> descriptors() const {
    std::set<int> fds;
    for (const auto& entry : fs::directory_iterator(proc() / "fd"))
      fds.insert(std::stoi(entry.path().filename()));
    return fds;
  }
  int error = 0;
};

// A half-minute sleep keeps the child alive long enough for /proc to be read.
SpawnSpec sleeper() {
  return {.argv = {"/bin/sleep", "30"}};
}

// Splits /proc/N/cmdline or /proc/N/environ.
std::vector<std::string> nul_separated(const std::string& text) {
  // Each part ends at a NUL, and because these files end with one, no empty part is added at the
  // end.
  std::vector<std::string> parts;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\0', start);
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

// The program runs from /bin/sleep while argv[0] reads "renamed"; the given environment replaces
// the whole environment, and an empty value such as "B=" is kept.
TEST(Spawn, ProgramArgumentsEnvironmentAndWorkingFolderAreTheSpecs) {
  velkora::testing::TempDir dir;
  SpawnSpec spec{.argv = {"renamed", "30"},
                 .program = "/bin/sleep",
                 .env = std::vector<std::string>{"A=1", "B="},
                 .working_folder = dir.path()};
  Child child(spec);
  ASSERT_GT(child.pid, 0) << child.error;
  EXPECT_EQ(fs::read_symlink(child.proc() / "exe"), fs::canonical("/bin/sleep"));
  EXPECT_THAT(nul_separated(read_file(child.proc() / "cmdline")), ::testing::ElementsAre("renamed", "30"));
  EXPECT_THAT(nul_separated(read_file(child.proc() / "environ")), ::testing::ElementsAre("A=1", "B="));
  EXPECT_EQ(fs::read_symlink(child.proc() / "cwd"), dir.path());

  // Without an environment of its own the child gets this process's.
  ::setenv("VELKORA_SPAWN_TEST", "inherited", 1);
  // The variable exists only while the spawn runs, so finding it in the child shows the
  // environment was taken at spawn time.
  Child inheriting(sleeper());
  ::unsetenv("VELKORA_SPAWN_TEST");
  EXPECT_THAT(nul_separated(read_file(inheriting.proc() / "environ")),
              ::testing::Contains("VELKORA_SPAWN_TEST=inherited"));
}

// The kernel's form of a signal action.
struct KernelSigaction {
  // The layout the rt_sigaction system call takes, used to reach the two signals that the C
  // library's wrapper refuses.
  __sighandler_t handler = nullptr;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};

// A program started by the C library's own spawn has that library's two internal signals (32
// and 33) ignored, and its wrapper cannot change them: the system call can.
TEST(Spawn, SignalsStartDefaultAndUnblockedWhateverThisProcessHas) {
  // SIGPIPE and the two internal signals are ignored, and SIGUSR1 and SIGTERM blocked, only around
  // the spawn; each is restored before any assertion.
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  const KernelSigaction ignore_internal{.handler = SIG_IGN};
  KernelSigaction old_internal[2];
  // The last argument is the 8-byte signal mask size the kernel expects.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(::syscall(SYS_rt_sigaction, 32 + i, &ignore_internal, &old_internal[i], sizeof(std::uint64_t)),
              0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  Child child(sleeper());
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  for (int i = 0; i < 2; ++i)
    (void)::syscall(SYS_rt_sigaction, 32 + i, &old_internal[i], nullptr, sizeof(std::uint64_t));
  ASSERT_GT(child.pid, 0) << child.error;
  // Both fields are hexadecimal masks, so all zeros means no signal is blocked or ignored.
  EXPECT_EQ(child.status_line("SigBlk"), "0000000000000000");
  EXPECT_EQ(child.status_line("SigIgn"), "0000000000000000");
}

// With no process_group the child stays in this process's group; 0 makes it lead a new group named
// by its pid; a pid makes it join that group.
TEST(Spawn, ProcessGroupIsOursANewOneOrAGivenOne) {
  Child ours(sleeper());
  SpawnSpec leading = sleeper();
  leading.process_group = 0;
  Child leader(leading);
  SpawnSpec joining = sleeper();
  joining.process_group = leader.pid;
  Child member(joining);
  ASSERT_GT(ours.pid, 0);
  ASSERT_GT(leader.pid, 0);
  ASSERT_GT(member.pid, 0) << member.error;
  EXPECT_EQ(::getpgid(ours.pid), ::getpgrp());
  EXPECT_EQ(::getpgid(leader.pid), leader.pid);
  EXPECT_EQ(::getpgid(member.pid), leader.pid);

  SpawnSpec no_such_group = sleeper();
  no_such_group.process_group = ::getpid() + 100000;  // above the default pid range
  Child refused(no_such_group);
  // Joining a group that does not exist fails with EPERM, which is reported and leaves no child.
  EXPECT_EQ(refused.pid, -1);
  EXPECT_EQ(refused.error, EPERM);
}

// A path entry opens a file onto its target, a from entry duplicates a descriptor, and an entry
// mapped onto itself keeps it although it was close-on-exec; with close_other_descriptors set,
// only the listed targets survive.
TEST(Spawn, DescriptorsAreTheOnesSetUpAndTheInheritableOnes) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // dup does not copy close-on-exec, so this descriptor shows what a child inherits without being
  // told to.
  const int inheritable = ::dup(pipe_fds[0]);  // no close-on-exec
  ASSERT_GE(inheritable, 0);
  SpawnSpec spec = sleeper();
  spec.descriptors = {{.target = 0, .path = "/dev/null", .flags = O_RDONLY},
                      {.target = 7, .from = pipe_fds[1]},
                      {.target = pipe_fds[0], .from = pipe_fds[0]}};  // onto itself: kept
  Child kept(spec);
  // The same list is spawned a second time, now with every other descriptor closed.
  spec.close_other_descriptors = true;
  Child closed(spec);
  ::close(inheritable);
  ::close(pipe_fds[1]);
  ASSERT_GT(kept.pid, 0) << kept.error;
  ASSERT_GT(closed.pid, 0) << closed.error;

  // Comparing the links shows that the child's descriptors refer to this very pipe.
  const fs::path pipe_name = fs::read_symlink("/proc/self/fd/" + std::to_string(pipe_fds[0]));
  for (const Child* child : {&kept, &closed}) {
    EXPECT_EQ(fs::read_symlink(child->proc() / "fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(child->proc() / "fd/7"), pipe_name);
    EXPECT_EQ(fs::read_symlink(child->proc() / "fd" / std::to_string(pipe_fds[0])), pipe_name);
  }
  const auto kept_fds = kept.descriptors();
  EXPECT_TRUE(kept_fds.contains(inheritable));
  EXPECT_FALSE(kept_fds.contains(pipe_fds[1]));  // close-on-exec, not set up
  // The inheritable descriptor is gone here, and only the three that were set up remain.
  EXPECT_THAT(closed.descriptors(), ::testing::UnorderedElementsAre(0, 7, pipe_fds[0]));
  ::close(pipe_fds[0]);
}

// Children are started from a short-lived thread; only the one with killed_with_parent is killed
// when that thread ends, and the other keeps running.
TEST(Spawn, KilledWithTheSpawningThreadOnlyWhenAsked) {
  pid_t asked = -1, not_asked = -1;
  std::thread([&] {
    SpawnSpec spec = sleeper();
    not_asked = spawn(spec).value_or(-1);
    spec.killed_with_parent = true;
    asked = spawn(spec).value_or(-1);
  }).join();
  // Taking the pids makes both children get killed and reaped at the end; a failed spawn gave -1,
  // which the destructor ignores.
  Child killed(asked), survivor(not_asked);
  ASSERT_GT(killed.pid, 0);
  ASSERT_GT(survivor.pid, 0);
  const int status = killed.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The thread's end signalled both at once, if at all.
  int survivor_status;
  // WNOHANG returns 0 while the survivor is still running.
  EXPECT_EQ(::waitpid(survivor.pid, &survivor_status, WNOHANG), 0) << "ended with the thread";
}

// Each failing step reports its own errno: a missing program, a bare name without path search, a
// folder as program, a missing working folder or file to open, a NUL in the environment and an
// empty argv.
TEST(Spawn, FailuresAreTheFailingStepsErrorAndLeaveNoChild) {
  velkora::testing::TempDir dir;
  struct Case {
    const char* name;
    SpawnSpec spec;
    int error;
  } cases[] = {
      {"missing program", {.argv = {(dir.path() / "none").string()}}, ENOENT},
      {"name without the search", {.argv = {"sleep", "30"}}, ENOENT},
      {"not executable", {.argv = {(dir.path()).string()}}, EACCES},
      {"missing folder", {.argv = {"/bin/sleep", "30"}, .working_folder = dir.path() / "none"}, ENOENT},
      {"file to open",
       {.argv = {"/bin/sleep", "30"}, .descriptors = {{.target = 0, .path = "/none/x"}}},
       ENOENT},
      {"NUL in the environment",
       {.argv = {"/bin/sleep", "30"}, .env = std::vector<std::string>{std::string("A=\0b", 4)}},
       EINVAL},
      {"no arguments", {}, EINVAL},
  };
  for (const auto& c : cases) {
    Child child(c.spec);
    EXPECT_EQ(child.pid, -1) << c.name;
    EXPECT_EQ(child.error, c.error) << c.name;
  }
  int status;
  // With no child left unreaped, waitpid on any child fails with ECHILD right away.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a failed child left to collect";
  EXPECT_EQ(errno, ECHILD);

  // With search_path the same bare name is found through PATH.
  Child searched({.argv = {"sleep", "30"}, .search_path = true});
  EXPECT_GT(searched.pid, 0) << searched.error;
}

// The spawn reports a failure through a pipe of its own, on the lowest free descriptors; a
// target there must not swallow the report.
TEST(Spawn, AFailureIsReportedWhenATargetIsWhereTheReportWouldGo) {
  // dup returns the lowest free descriptor; closing it again leaves that number free for the
  // spawn's own report pipe.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // Targets on the lowest free descriptor and the one above it occupy the slots the report pipe
  // would take, yet the ENOENT must still come through.
  for (const int target : {lowest, lowest + 1}) {
    Child child({.argv = {"/nonexistent/program"},
                 .descriptors = {{.target = target, .path = "/dev/null", .flags = O_RDONLY}}});
    EXPECT_EQ(child.pid, -1) << target;
    EXPECT_EQ(child.error, ENOENT) << target;
  }
}
