#pragma once
// Starting the server process itself.
#include <expected>
#include <filesystem>

#include "src/server/environment.hpp"
#include "src/server/process.hpp"

namespace velkora::server {

// Starts `node script` in `folder` with exactly the environment `env`, leading a process group
// of its own: the server dies with the application at once, and a guard in its group kills
// the whole group (what the server started too) when the application ends, however it ends.
// The handle, or the error number of the step that failed.
std::expected<ServerProcessHandle, int> spawn_server(const std::filesystem::path& node,
                                                     const std::filesystem::path& script,
                                                     const std::filesystem::path& folder,
                                                     const EnvEntries& env);

}  // namespace velkora::server
