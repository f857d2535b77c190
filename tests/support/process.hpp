#pragma once
// Child processes and loopback ports for tests. Every child is killed and reaped when its
// handle goes away; every wait is bounded.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkora::testing {

// A loopback port nobody listens on right now.
std::uint16_t free_port();

class ChildProcess {
 public:
  // Spawns `args` (args[0] looked up through PATH); `env` replaces the environment when given.
  explicit ChildProcess(const std::vector<std::string>& args,
                        const std::optional<std::map<std::string, std::string>>& env = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the child has ended within `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// True while a process with this id exists (zombies included).
bool process_exists(pid_t pid);
// Waits (bounded) until the process has gone; reaps it when it is our child.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace velkora::testing
