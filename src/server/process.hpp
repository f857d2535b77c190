#pragma once
// The handle on the spawned server process and the application's record of it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace velkora::server {

// The 32-bit wait status as the system's wait call reports it.
using WaitStatus = int;

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" where a core was written.
std::string exit_status_text(WaitStatus status);

class ServerProcessHandle {
 public:
  ServerProcessHandle(pid_t pid, int stdin_fd = -1, int stdout_fd = -1, int stderr_fd = -1)
      : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}
  ServerProcessHandle(ServerProcessHandle&& other) noexcept;
  ServerProcessHandle& operator=(ServerProcessHandle&& other) noexcept;
  ServerProcessHandle(const ServerProcessHandle&) = delete;
  ServerProcessHandle& operator=(const ServerProcessHandle&) = delete;
  // Releasing closes the descriptors; it never kills or waits for the process.
  ~ServerProcessHandle();

  pid_t pid() const { return pid_; }
  const std::optional<WaitStatus>& exit_status() const { return exit_status_; }

  // Ended with a status (collected into the handle), still running (nullopt), or the error
  // number of a failed wait. Once collected, the system is not asked again. The server leads a
  // process group of its own: an ended server's group is killed before it is collected.
  std::expected<std::optional<WaitStatus>, int> poll();

  // SIGKILL to the server's whole group, only while the exit status has not been collected:
  // afterwards the id may belong to another process. Failures are ignored; never waits.
  void kill();

 private:
  void close_descriptors();
  pid_t pid_;
  std::optional<WaitStatus> exit_status_;
  int stdin_fd_;
  int stdout_fd_;
  int stderr_fd_;
};

// The program's one lock of its own, around the server it started (if any).
struct ServerProcess {
  std::mutex lock;
  std::optional<ServerProcessHandle> server;
};

}  // namespace velkora::server
