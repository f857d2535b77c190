#include "platform/util/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace velkora::util {
namespace {

struct Range {
  unsigned first, last;
};

// Everything the child needs, made before the fork: after it only async-signal-safe calls.
struct Prepared {
  std::vector<std::string> strings;  // the program, argv, then env, owned here
  std::vector<char*> argv, envp;
  std::vector<Range> to_close;
  int above_targets = 0;  // the lowest descriptor above every target
};

bool has_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

std::vector<char*> c_array(std::vector<std::string>& strings, std::size_t from, std::size_t to) {
  std::vector<char*> out;
  out.reserve(to - from + 1);
  for (std::size_t i = from; i < to; ++i) out.push_back(strings[i].data());
  out.push_back(nullptr);
  return out;
}

// The descriptor ranges between the targets, up to the last possible one.
std::vector<Range> gaps(const SpawnSpec& spec) {
  std::vector<unsigned> kept;
  for (const auto& d : spec.descriptors) kept.push_back(static_cast<unsigned>(d.target));
  std::sort(kept.begin(), kept.end());
  std::vector<Range> out;
  unsigned next = 0;
  for (const unsigned fd : kept) {
    if (fd > next) out.push_back({next, fd - 1});
    next = std::max(next, fd + 1);
  }
  out.push_back({next, UINT_MAX});
  return out;
}

// The kernel's form of a signal action.
struct KernelSigaction {
  __sighandler_t handler = nullptr;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};

[[noreturn]] void child_failed(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void run_child(const SpawnSpec& spec, const Prepared& prepared, int report, pid_t parent) {
  // Through the system call: the C library's wrapper refuses its two internal signals, which
  // its own spawn hands to children ignored (this process may be such a child).
  const KernelSigaction default_action{.handler = SIG_DFL};
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      (void)::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof default_action.mask);
  // The report pipe moves out of the way of a target that would replace it.
  for (const auto& d : spec.descriptors) {
    if (d.target != report) continue;
    report = ::fcntl(report, F_DUPFD_CLOEXEC, prepared.above_targets);
    if (report < 0) ::_exit(127);
    break;
  }
  if (spec.process_group && ::setpgid(0, *spec.process_group) != 0) child_failed(report, errno);
  // Checked after: the parent may have ended before the request.
  if (spec.killed_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report, errno);
    if (::getppid() != parent) ::_exit(127);
  }
  for (const auto& d : spec.descriptors) {
    int from = d.from;
    if (from < 0 && (from = ::open(d.path.c_str(), d.flags | O_CLOEXEC)) < 0) child_failed(report, errno);
    if (from == d.target) {
      // dup2 onto itself would leave close-on-exec set.
      if (::fcntl(from, F_SETFD, 0) != 0) child_failed(report, errno);
    } else if (::dup2(from, d.target) < 0) {
      child_failed(report, errno);
    }
  }
  if (spec.close_other_descriptors) {
    for (const auto& range : prepared.to_close) {
      // The report pipe is kept until the exec closes it.
      if (static_cast<unsigned>(report) >= range.first && static_cast<unsigned>(report) <= range.last) {
        if (static_cast<unsigned>(report) > range.first)
          (void)::close_range(range.first, static_cast<unsigned>(report) - 1, 0);
        if (static_cast<unsigned>(report) < range.last)
          (void)::close_range(static_cast<unsigned>(report) + 1, range.last, 0);
      } else {
        (void)::close_range(range.first, range.last, 0);
      }
    }
  }
  if (spec.working_folder && ::chdir(spec.working_folder->c_str()) != 0) child_failed(report, errno);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_failed(report, errno);
  char* const* envp = spec.env ? prepared.envp.data() : environ;
  const char* program = prepared.strings[0].c_str();
  if (spec.search_path)
    ::execvpe(program, prepared.argv.data(), envp);
  else
    ::execve(program, prepared.argv.data(), envp);
  child_failed(report, errno);
}

}  // namespace

std::expected<pid_t, int> spawn(const SpawnSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(EINVAL);
  Prepared prepared;
  prepared.strings.push_back(spec.program.empty() ? spec.argv[0] : spec.program);
  prepared.strings.insert(prepared.strings.end(), spec.argv.begin(), spec.argv.end());
  if (spec.env) prepared.strings.insert(prepared.strings.end(), spec.env->begin(), spec.env->end());
  // The entries may hold secrets (a launch token): cleared on every way out.
  struct Wiper {
    std::vector<std::string>& strings;
    ~Wiper() {
      for (auto& text : strings) explicit_bzero(text.data(), text.size());
    }
  } wiper{prepared.strings};
  for (const auto& text : prepared.strings)
    if (has_nul(text)) return std::unexpected(EINVAL);
  for (const auto& d : spec.descriptors) {
    if (d.target < 0 || (d.from < 0 && has_nul(d.path))) return std::unexpected(EINVAL);
    prepared.above_targets = std::max(prepared.above_targets, d.target + 1);
  }
  if (spec.working_folder && has_nul(spec.working_folder->native())) return std::unexpected(EINVAL);
  prepared.argv = c_array(prepared.strings, 1, 1 + spec.argv.size());
  prepared.envp = c_array(prepared.strings, 1 + spec.argv.size(), prepared.strings.size());
  if (spec.close_other_descriptors) prepared.to_close = gaps(spec);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  // No signal reaches the child before it has dropped this process's handlers.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    run_child(spec, prepared, report[1], parent);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_error);
  }
  // End of file: the exec closed the report pipe.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == 0) return pid;
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(n == sizeof child_error ? child_error : EIO);
}

}  // namespace velkora::util
