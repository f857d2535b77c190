/*
 * Owns the spawned server's pid and its standard-stream descriptors. It reports the server's end
 * without blocking and can kill its process group. A move transfers the descriptors, so only one
 * handle ever closes them, while the pid and any collected status are copied.
 */
#include "src/server/process.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velkora::server {

std::string exit_status_text(WaitStatus status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (sig >= 1 && sig <= 31) {
      // sigabbrev_np gives the name without its "SIG" prefix, so signal 9 reads "signal: 9
      // (SIGKILL)". Numbers above 31 show the number alone.
      if (const char* abbrev = sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  // A normal end reads, for example, "exit status: 1".
  return "exit status: " + std::to_string(WEXITSTATUS(status));
}

// The moved-from handle is left with -1 descriptors, so its destructor closes nothing the new
// handle owns.
ServerProcessHandle::ServerProcessHandle(ServerProcessHandle&& other) noexcept
    : pid_(other.pid_),
      exit_status_(other.exit_status_),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

ServerProcessHandle& ServerProcessHandle::operator=(ServerProcessHandle&& other) noexcept {
  if (this != &other) {
    // The target's own descriptors are closed first; overwriting them would otherwise leak them.
    close_descriptors();
    pid_ = other.pid_;
    exit_status_ = other.exit_status_;
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

ServerProcessHandle::~ServerProcessHandle() {
  close_descriptors();
}

void ServerProcessHandle::close_descriptors() {
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::expected<std::optional<WaitStatus>, int> ServerProcessHandle::poll() {
  if (exit_status_) return exit_status_;
  siginfo_t info{};
  // WNOWAIT looks at the child's state without collecting it. info starts zeroed, so si_pid stays
  // 0 while nothing has ended.
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::unexpected(errno);
  if (info.si_pid == 0) return std::optional<WaitStatus>{};
  // The server has ended but is not collected yet, so its id still names its group: what it
  // started goes with it.
  (void)::kill(-pid_, SIGKILL);
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return std::unexpected(errno);
  if (r == 0) return std::optional<WaitStatus>{};
  // Cached so later polls return it without asking the system again, and so kill() stops
  // signalling an id that may be reused.
  exit_status_ = status;
  return exit_status_;
}

void ServerProcessHandle::kill() {
  // The negative id addresses the whole group the server leads.
  if (!exit_status_) (void)::kill(-pid_, SIGKILL);
}

}  // namespace velkora::server
