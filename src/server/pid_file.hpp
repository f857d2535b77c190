#pragma once
// The data folder's `server.pid`: the id of the server a launch started, and the removal of a
// server an earlier run left running.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace velkora::server {

// The process id named by a pid file's text: whitespace-trimmed, an optional "+", decimal
// digits only, at most 2^32-1.
std::optional<std::uint32_t> parse_pid_file(std::string_view text);

// True when the `ps` output, as text, contains the server script's path as text.
bool is_stale_server(const std::filesystem::path& server_script, std::string_view ps_output);

// True when the process `pid` has `folder` as its working folder (the same folder, however
// named); false when that cannot be seen.
bool works_in_folder(std::uint32_t pid, const std::filesystem::path& folder);

// Kills the process the pid file names when it is a server of `server_script` (by its command
// line or its working folder); failures are ignored.
void remove_left_over_server(const std::filesystem::path& pid_file,
                             const std::filesystem::path& server_script);

// Writes `pid` as the file's whole text; a failure is ignored.
void write_pid_file(const std::filesystem::path& pid_file, pid_t pid);

}  // namespace velkora::server
