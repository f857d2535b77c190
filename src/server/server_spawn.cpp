#include "src/server/server_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/util/spawn.hpp"
#include "src/server/wipe.hpp"

namespace velkora::server {
namespace fs = std::filesystem;
namespace {

void collect(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The group guard: a shell in the server's group that reads `watch` until the application's
// end closes the other side, then kills the group, itself included. A shell rather than a fork
// of this process, which would pin a copy of the application's memory for as long as the
// server runs; started in the background by a shell that ends at once, so that it is never
// this process's child left to collect.
std::expected<void, int> start_group_guard(pid_t server, int watch) {
  const auto starter = util::spawn({
      .argv = {"/bin/sh", "-c", "(while read -r _; do :; done; kill -9 0) <&3 3<&- &"},
      .env = std::vector<std::string>{},
      .descriptors = {{.target = 3, .from = watch}},
      .close_other_descriptors = true,
      .process_group = server,
  });
  if (!starter) return std::unexpected(starter.error());
  collect(*starter);
  return {};
}

}  // namespace

std::expected<ServerProcessHandle, int> spawn_server(const fs::path& node, const fs::path& script,
                                                     const fs::path& folder, const EnvEntries& env) {
  util::SpawnSpec spec{
      .argv = {node.native(), script.native()},
      .env = std::vector<std::string>{},
      .working_folder = folder,
      .process_group = 0,
      // The server itself dies with the application at once (the signal follows the spawning
      // thread, here the main thread).
      .killed_with_parent = true,
  };
  // The entries carry the launch token: cleared on every way out.
  struct Wiper {
    std::vector<std::string>& strings;
    ~Wiper() {
      for (auto& text : strings) wipe(text);
    }
  } wiper{*spec.env};
  spec.env->reserve(env.size());
  for (const auto& [name, value] : env) spec.env->push_back(name + "=" + value);

  // Only the application keeps the writing side of the guard's pipe: its end, however it
  // comes, is the guard's end of file.
  int guard[2];
  if (::pipe2(guard, O_CLOEXEC) != 0) return std::unexpected(errno);
  const auto server = util::spawn(spec);
  if (!server) {
    ::close(guard[0]);
    ::close(guard[1]);
    return std::unexpected(server.error());
  }
  const auto guarded = start_group_guard(*server, guard[0]);
  ::close(guard[0]);
  if (!guarded) {
    ::close(guard[1]);
    (void)::kill(-*server, SIGKILL);
    collect(*server);
    return std::unexpected(guarded.error());
  }
  // guard[1] stays open for the rest of the application's life: only its end may close it, as
  // closing it ends the server's group.
  return ServerProcessHandle(*server);
}

}  // namespace velkora::server
