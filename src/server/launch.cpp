/*
 * Starts the bundle's local server. It resolves node and the server script inside the resource
 * folder, creates the data folder and its database, and removes a server an earlier run left
 * behind. It then builds the environment with a fresh launch token, spawns the server and records
 * the new process id. Failures before and at the spawn return a LaunchError carrying the system's
 * error text.
 */
#include "src/server/launch.hpp"

#include <sys/stat.h>

#include <system_error>

#include "platform/util/home.hpp"
#include "platform/util/os_error.hpp"
#include "src/server/database.hpp"
#include "src/server/environment.hpp"
#include "src/server/pid_file.hpp"
#include "src/server/server_spawn.hpp"
#include "src/server/token.hpp"
#include "src/server/wipe.hpp"

namespace velkora::server {
namespace fs = std::filesystem;
namespace {

LaunchError os_error(int err) {
  return LaunchError{util::os_error_text(err)};
}

}  // namespace

std::expected<LaunchedServer, LaunchError> launch_server(const shell::App& app) {
  auto resources = app.resource_dir();
  // The resource lookup's error text becomes the LaunchError text unchanged.
  if (!resources) return std::unexpected(LaunchError{resources.error()});
  return launch_server_from(*resources, app.context().config.identifier);
}

std::expected<LaunchedServer, LaunchError> launch_server_from(const fs::path& resource_dir,
                                                              std::string_view identifier) {
  const fs::path node = resource_dir / "node";
  const fs::path server_dir = resource_dir / "standalone";
  const fs::path script = server_dir / "server.js";

  // The bundle may lose the execute bit (archives, copies); the result is not needed.
  struct stat st;
  // chmod runs only when stat finds the file; its own failure is ignored.
  if (::stat(node.c_str(), &st) == 0) (void)::chmod(node.c_str(), 0755);

  const auto home = util::home_folder();
  if (!home) return std::unexpected(LaunchError{"unknown path"});
  const fs::path data = data_folder(*home, identifier);
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  if (const int err = provide_database(data, server_dir / "template.db"); err != 0)
    return std::unexpected(os_error(err));

  const fs::path pid_file = data / "server.pid";
  // This runs before the spawn and before the pid file is rewritten, so the file still names the
  // earlier run's process.
  remove_left_over_server(pid_file, script);

  std::string token = make_launch_token();
  EnvEntries env = server_environment(data / "local.db", token, server_dir / "qel-public.env");
  // The guard's destructor wipes the environment on every return below, success included, because
  // the token is one of its values.
  struct Wiper {
    EnvEntries& entries;
    ~Wiper() { wipe(entries); }
  } wiper{env};
  auto handle = spawn_server(node, script, server_dir, env);
  if (!handle) {
    // On failure the token is wiped here; on success it moves into the result instead.
    wipe(token);
    return std::unexpected(os_error(handle.error()));
  }
  // Written only after a successful spawn, so the file names the new process; a write failure is
  // ignored.
  write_pid_file(pid_file, handle->pid());
  return LaunchedServer{std::move(*handle), std::move(token)};
}

}  // namespace velkora::server
