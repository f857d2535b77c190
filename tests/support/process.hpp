#pragma once
// Processes, loopback ports and files for tests; every wait is bounded. Child processes are
// started with Subprocess (subprocess.hpp).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velkora::testing {

// A loopback port nobody listens on right now.
std::uint16_t free_port();

// True while a process with this id exists (zombies included).
bool process_exists(pid_t pid);
// Waits (bounded) until the process has gone; reaps it when it is our child.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds timeout);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace velkora::testing
