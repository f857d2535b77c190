/*
 * Starts Xvfb as a child process, learns its display number through a pipe, and prepares a
 * throwaway folder whose subfolders become a child's home and XDG variables. The constructor
 * blocks until the server writes its number or the start timeout passes. The destructor and
 * kill_now both reap the child; kill_now then sets pid_ to -1 so the destructor does nothing.
 */
#include "tests/support/display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace velkora::testing {
namespace {

constexpr int kStartTimeoutMs = 15000;

// SIGTERM, then SIGKILL if the process is still there after a while; always reaps.
void stop_and_reap(pid_t pid) {
  kill(pid, SIGTERM);
  // Up to 200 checks at 10 ms give the server about two seconds to exit on SIGTERM before it is
  // killed.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

VirtualDisplay::VirtualDisplay(int width, int height) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on descriptor 3 survives
  // the exec, since dup2 clears close-on-exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // The child gets the pipe's write end as descriptor 3 and reports its display number there
  // once it is ready for clients.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // For the default 1440 by 960 this gives "1440x960x24", a 24-bit screen 0.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3",   "-screen", "0",
                                   screen, "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or read would never see end of file if Xvfb exits before
  // reporting.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start Xvfb");
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  // The number may arrive in pieces, so reading goes on until a newline ends it; a timeout, a
  // failed or interrupted poll, or end of file stops the loop early.
  while (number.empty() || number.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd pfd{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    stop_and_reap(pid_);
    throw std::runtime_error("Xvfb did not become ready");
  }
  // "93\n" becomes the name ":93".
  number.pop_back();
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) stop_and_reap(pid_);
}

void VirtualDisplay::kill_now() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

IsolatedHome::IsolatedHome() {
  for (const char* sub : {"home", "data", "cache", "config", "runtime"})
    std::filesystem::create_directories(dir_.path() / sub);
  // Restricted to the owner, as the XDG base directory rules require of the runtime directory.
  std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
}

std::map<std::string, std::string> IsolatedHome::environment(const VirtualDisplay& display) const {
  const auto& p = dir_.path();
  return {
      {"DISPLAY", display.name()},
      {"HOME", (p / "home").string()},
      {"XDG_DATA_HOME", (p / "data").string()},
      {"XDG_CACHE_HOME", (p / "cache").string()},
      {"XDG_CONFIG_HOME", (p / "config").string()},
      {"XDG_RUNTIME_DIR", (p / "runtime").string()},
      // No session bus: otherwise GLib may autolaunch one that outlives the test.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (p / "runtime" / "no-bus").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GDK_BACKEND", "x11"},
  };
}

}  // namespace velkora::testing
