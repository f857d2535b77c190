#pragma once
// Starting the bundle's local server: paths, data folder, database, left-over server removal,
// launch token, environment and spawn.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/shell.hpp"
#include "src/server/process.hpp"

namespace velkora::server {

struct LaunchError {
  std::string text;
};

struct LaunchedServer {
  ServerProcessHandle handle;
  std::string token;  // 32 lower-case hex digits; never written anywhere but the server's environment
};

// The launch, from the resource folder to the spawn and the pid file. Writes nothing on
// standard error; the caller reports a LaunchError.
std::expected<LaunchedServer, LaunchError> launch_server(const shell::App& app);
// The same with the resource folder and application identifier given.
std::expected<LaunchedServer, LaunchError> launch_server_from(const std::filesystem::path& resource_dir,
                                                              std::string_view identifier);

// 16 lower-case hex digits: SipHash-1-3 of the empty message under this thread's key pair,
// drawn once from the system's random source; k0 advances after each use.
std::string random_hex64();
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message);

// True when the `ps` output, as text, contains the server script's path as text.
bool is_stale_server(const std::filesystem::path& server_script, std::string_view ps_output);

// True when the process `pid` has `folder` as its working folder (the same folder, however
// named); false when that cannot be seen.
bool works_in_folder(std::uint32_t pid, const std::filesystem::path& folder);

// The process id named by a pid file's text: whitespace-trimmed, an optional "+", decimal
// digits only, at most 2^32-1.
std::optional<std::uint32_t> parse_pid_file(std::string_view text);

// KEY=VALUE entries of the server's environment file, in file order.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;
EnvEntries parse_env_file(std::string_view text);
// The entries of the environment file at `path`; none when it is missing, unreadable or not
// valid UTF-8 as a whole.
EnvEntries read_env_file(const std::filesystem::path& path);

// HOME when set and non-empty, else the password database's home for the real user id.
std::optional<std::filesystem::path> home_folder();

// The application data folder: home + "Library/Application Support" + identifier.
std::filesystem::path data_folder(const std::filesystem::path& home, std::string_view identifier);

}  // namespace velkora::server
