/*
 * Runs a command as a child in its own process group, with stdin from /dev/null and stdout and
 * stderr captured in files under dir_. The constructor merges the caller's changes over this
 * process's environment and spawns through PATH. wait polls waitpid and caches the status in
 * status_, which signal and the destructor consult; wait_for polls the captured files for a text.
 * The destructor kills the whole group and reaps the leader when wait has not.
 */
#include "tests/support/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

extern char** environ;

namespace velkora::testing {

Subprocess::Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw std::invalid_argument("empty command");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    // Entries without '=' are dropped, and for a repeated name the last entry wins.
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    // An empty value removes the variable: {"HOME", ""} gives the child no HOME at all rather than
    // an empty one.
    if (value.empty())
      merged.erase(key);
    else
      merged[key] = value;
  }
  std::vector<std::string> env_text;
  // envp points into these strings, so env_text must live until the spawn; the map hands the child
  // its variables sorted by name.
  for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copied because posix_spawnp takes non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  const std::string out_path = (dir_.path() / "out").string();
  const std::string err_path = (dir_.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so that cleanup reaches the helpers it starts too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group whose id is its pid, which the destructor's
  // kill(-pid_) relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
}

Subprocess::~Subprocess() {
  // The group may outlive its leader (helper processes); kill it whatever happened.
  kill(-pid_, SIGKILL);
  // Only a leader not yet reaped by wait is waited for here, blocking until the SIGKILL ends it
  // and retrying on EINTR.
  if (!status_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void Subprocess::signal(int signum) const {
  // After wait has collected the status, the pid may belong to another process, so no signal is
  // sent.
  if (!status_) kill(pid_, signum);
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    // Any other result, 0 while the child runs or -1 on error, keeps polling until the deadline; a
    // zero timeout checks once.
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Subprocess::out() const {
  return read_file(dir_.path() / "out");
}

std::string Subprocess::err() const {
  return read_file(dir_.path() / "err");
}

bool Subprocess::wait_for(std::string (Subprocess::*stream)() const, const std::string& text,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if ((this->*stream)().find(text) != std::string::npos) return true;
    // Once the child has ended its files are complete, so one last read decides instead of waiting
    // out the timeout.
    if (wait(std::chrono::milliseconds(0))) return (this->*stream)().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Subprocess::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&Subprocess::out, text, timeout);
}

bool Subprocess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for(&Subprocess::err, text, timeout);
}

Finished run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    std::chrono::milliseconds timeout) {
  Subprocess child(argv, env);
  Finished result;
  // When the timeout passes, status stays empty and out and err hold what was written so far; the
  // destructor then kills the group.
  result.status = child.wait(timeout);
  result.out = child.out();
  result.err = child.err();
  return result;
}

std::string describe_status(const std::optional<int>& status) {
  if (!status) return "running";
  // An exit with code 3 gives "exit 3" and a kill by SIGKILL gives "signal 9"; a stopped child
  // falls through to the raw status.
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

}  // namespace velkora::testing
