#pragma once
// Starting the bundle's local server: from the resource folder to the spawn and the pid file.
// The steps live beside it: database.hpp, pid_file.hpp, token.hpp, environment.hpp and
// server_spawn.hpp.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

}  // namespace velkora::server
