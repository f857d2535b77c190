#pragma once
// Processes, loopback ports and files for tests; every wait is bounded. Child processes are
// started with Subprocess (subprocess.hpp).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkora::testing {

// A loopback port nobody listens on right now.
std::uint16_t free_port();

// True while a process with this id exists (zombies included).
bool process_exists(pid_t pid);
// Waits (bounded) until the process has gone; reaps it when it is our child.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout);

// Makes this process the reaper of its orphaned descendants, so that a test can see them end
// (and reap them) instead of leaving them to an init that may never collect them.
void become_subreaper();
// Waits (bounded) until no process is left in the process group `pgid`; reaps the members that
// are our children.
bool wait_until_group_gone(pid_t pgid, std::chrono::milliseconds timeout);
// The process ids of the group's members right now.
std::vector<pid_t> group_members(pid_t pgid);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace velkora::testing
