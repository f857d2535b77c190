#include "src/server/launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/util/leftovers.hpp"
#include "platform/util/os_error.hpp"
#include "platform/util/random.hpp"
#include "platform/util/text.hpp"
#include "src/server/wipe.hpp"

extern char** environ;

namespace velkora::server {
namespace fs = std::filesystem;
namespace {

LaunchError os_error(int err) {
  return LaunchError{util::os_error_text(err)};
}

std::string path_text(const fs::path& path) {
  return util::utf8_lossy(path.native());
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Sets `name` in an ordered environment, replacing an earlier value of the same name.
void env_set(EnvEntries& env, std::string name, std::string value) {
  for (auto& entry : env) {
    if (entry.first == name) {
      wipe(entry.second);  // it may be the launch token
      entry.second = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto data = read_file(path);
  if (!data || !util::is_valid_utf8(*data)) return std::nullopt;
  return data;
}

// The NULL-terminated array of C strings that spawn takes; `strings` must outlive it.
std::vector<char*> c_array(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& text : strings) out.push_back(const_cast<char*>(text.c_str()));
  out.push_back(nullptr);
  return out;
}

void wait_for_end(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Spawn settings for the helper programs, every step checked: a child starts with default
// signal dispositions and an empty signal mask, not with the application's (SIGPIPE ignored).
class SpawnSettings {
 public:
  SpawnSettings() {
    if ((error_ = posix_spawn_file_actions_init(&actions_)) != 0) return;
    actions_made_ = true;
    if ((error_ = posix_spawnattr_init(&attr_)) != 0) return;
    attr_made_ = true;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attr_, &all));
    check(posix_spawnattr_setsigmask(&attr_, &none));
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  ~SpawnSettings() {
    if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_made_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  void open(int fd, const char* path, int flags) {
    if (error_ == 0) check(posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
  }
  void dup2(int from, int to) {
    if (error_ == 0) check(posix_spawn_file_actions_adddup2(&actions_, from, to));
  }
  // The first failure of the settings, or the spawn's own result; found through the
  // application's search path.
  int spawnp(pid_t& pid, const std::vector<char*>& argv) const {
    if (error_ != 0) return error_;
    return posix_spawnp(&pid, argv[0], &actions_, &attr_, argv.data(), environ);
  }

 private:
  void check(int rc) {
    if (error_ == 0) error_ = rc;
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_made_ = false;
  bool attr_made_ = false;
  int error_ = 0;
};

// Runs a program found through the inherited search path with empty standard input and
// captured standard output and error; waits for its end. Returns the captured standard output.
std::optional<std::string> run_captured(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return std::nullopt;
  }
  SpawnSettings settings;
  settings.open(0, "/dev/null", O_RDONLY);
  settings.dup2(out[1], 1);
  settings.dup2(err[1], 2);
  const auto argv = c_array(args);
  pid_t pid;
  const int rc = settings.spawnp(pid, argv);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return std::nullopt;
  }
  std::string captured;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      if (i == 0) captured.append(buf, static_cast<std::size_t>(n));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  wait_for_end(pid);
  return captured;
}

// Runs a program found through the inherited search path with inherited standard streams
// and waits for its end; whether it started and how it ended are not reported.
void run_inherited(const std::vector<std::string>& args) {
  const auto argv = c_array(args);
  SpawnSettings settings;
  pid_t pid;
  if (settings.spawnp(pid, argv) != 0) return;
  wait_for_end(pid);
}

void remove_left_over_server(const fs::path& pid_file, const fs::path& server_script) {
  const auto text = read_utf8_file(pid_file);
  if (!text) return;
  const auto pid = parse_pid_file(*text);
  if (!pid) return;
  const std::string number = std::to_string(*pid);
  const auto output = run_captured({"ps", "-p", number, "-o", "command="});
  if (!output) return;
  // A server may replace its own process title; its working folder still gives it away.
  if (!is_stale_server(server_script, *output) && !works_in_folder(*pid, server_script.parent_path())) return;
  run_inherited({"kill", "-9", number});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// 0, or the error number of the write that failed.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Copies `from` (contents and permission bits) to `to`, which must not exist. The copy is made
// in a temporary file beside `to`, flushed to disk and only then given its name: a copy cut
// short, by a full disk or by the process ending, never leaves a partial `to` that a later
// launch would take for the database. 0, or the error number.
int copy_database(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  std::string temp = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).native();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buffer[64 * 1024];
  while (err == 0) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    err = write_all(out, buffer, static_cast<std::size_t>(n));
  }
  ::close(in);
  if (err == 0 && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && err == 0) err = errno;
  // Never over a database that appeared meanwhile (another launch): that one is kept. A file
  // system that cannot refuse to replace gets the plain rename.
  bool placed = false;
  if (err == 0) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      placed = true;
    } else if (errno == EINVAL) {
      if (::rename(temp.c_str(), to.c_str()) == 0)
        placed = true;
      else
        err = errno;
    } else if (errno != EEXIST) {
      err = errno;
    }
  }
  if (!placed) ::unlink(temp.c_str());
  if (err != 0) return err;
  // The new name itself is made durable by flushing the folder.
  if (const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return 0;
}

std::string make_launch_token() {
  std::string first = random_hex64();
  std::string second = random_hex64();
  std::string token;
  token.reserve(first.size() + second.size());
  token.append(first).append(second);
  wipe(first);
  wipe(second);
  return token;
}

[[noreturn]] void child_failed(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// The group guard: a shell in the server's process group that reads `watch` until the
// application's end closes the other side, then kills the group, helpers and itself included.
// A shell rather than this fork itself, which would pin a copy of the application's memory for
// as long as the server runs.
[[noreturn]] void exec_group_guard(int watch) {
  if (::dup2(watch, 0) < 0) ::_exit(127);
  (void)::close_range(1, ~0U, 0);
  char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                        const_cast<char*>("while read -r _; do :; done; kill -9 0"), nullptr};
  char* const envp[] = {nullptr};
  ::execve("/bin/sh", argv, envp);
  ::_exit(127);
}

// The forked child, up to the exec; only async-signal-safe calls. A failure is reported as its
// error number on `report` (closed on exec), and the child ends.
[[noreturn]] void exec_server(int report, pid_t parent, int guard_watch, const char* node, char* const argv[],
                              char* const envp[], const char* cwd) {
  // Default dispositions, then an empty mask: the server gets neither the application's
  // ignored SIGPIPE nor its handlers, and no signal blocked.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_failed(report, errno);
  // A group of its own, so that the processes the server starts can be ended with it.
  if (::setpgid(0, 0) != 0) child_failed(report, errno);
  // Only the application keeps the writing side of the guard's pipe: its end, however it
  // comes, is the guard's end of file, even if it came before this line.
  const pid_t guard = ::_Fork();
  if (guard < 0) child_failed(report, errno);
  if (guard == 0) exec_group_guard(guard_watch);
  ::close(guard_watch);
  // The server itself dies with the application at once (the signal follows the spawning
  // thread, here the main thread). Checked after: the parent may already be gone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report, errno);
  if (::getppid() != parent) ::_exit(127);
  if (::chdir(cwd) != 0) child_failed(report, errno);
  ::execve(node, argv, envp);
  child_failed(report, errno);
}

std::expected<ServerProcessHandle, LaunchError> spawn_server(const fs::path& node, const fs::path& script,
                                                             const fs::path& cwd, const EnvEntries& env) {
  std::vector<std::string> env_strings;
  env_strings.reserve(env.size());
  // The entries carry the launch token: cleared on every way out.
  struct Wiper {
    std::vector<std::string>& strings;
    ~Wiper() {
      for (auto& text : strings) wipe(text);
    }
  } wiper{env_strings};
  for (const auto& [name, value] : env) {
    // The environment block cannot carry a NUL; refuse rather than truncate silently.
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
      return std::unexpected(os_error(EINVAL));
    env_strings.push_back(name + "=" + value);
  }
  const auto envp = c_array(env_strings);
  std::string node_text = node.native();
  std::string script_text = script.native();
  char* argv[] = {node_text.data(), script_text.data(), nullptr};

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  int guard[2];
  if (pipe2(guard, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(os_error(err));
  }
  // No signal reaches the child before it has dropped the application's handlers.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(guard[1]);
    exec_server(report[1], parent, guard[0], node_text.c_str(), argv, envp.data(), cwd.c_str());
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  ::close(guard[0]);
  if (pid < 0) {
    ::close(report[0]);
    ::close(guard[1]);
    return std::unexpected(os_error(fork_error));
  }
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == sizeof child_error) {
    wait_for_end(pid);
    ::close(guard[1]);  // a guard started before the failure ends now
    return std::unexpected(os_error(child_error));
  }
  // guard[1] stays open for the rest of the application's life: only its end may close it, as
  // closing it ends the server's group.
  return ServerProcessHandle(pid);
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> message) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t len = message.size();
  const std::size_t full = len - len % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | message[i + static_cast<std::size_t>(k)];
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(len & 0xff) << 56;
  for (std::size_t k = len % 8; k > 0; --k)
    b |= static_cast<std::uint64_t>(message[full + k - 1]) << (8 * (k - 1));
  v3 ^= b;
  round();
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string random_hex64() {
  struct Keys {
    std::uint64_t k0 = 0, k1 = 0;
    bool drawn = false;
  };
  thread_local Keys keys;
  if (!keys.drawn) {
    std::uint8_t bytes[16];
    util::fill_random(bytes, "the launch token's key");
    std::memcpy(&keys.k0, bytes, 8);
    std::memcpy(&keys.k1, bytes + 8, 8);
    keys.drawn = true;
  }
  const std::uint64_t digest = siphash13(keys.k0, keys.k1, {});
  keys.k0 += 1;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) out[static_cast<std::size_t>(i)] = hex[(digest >> (4 * (15 - i))) & 0xf];
  return out;
}

bool is_stale_server(const fs::path& server_script, std::string_view ps_output) {
  return util::utf8_lossy(ps_output).find(path_text(server_script)) != std::string::npos;
}

bool works_in_folder(std::uint32_t pid, const fs::path& folder) {
  struct stat cwd, wanted;
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  return ::stat(link.c_str(), &cwd) == 0 && ::stat(folder.c_str(), &wanted) == 0 &&
         cwd.st_dev == wanted.st_dev && cwd.st_ino == wanted.st_ino;
}

std::optional<std::uint32_t> parse_pid_file(std::string_view text) {
  std::string_view digits = util::trim_unicode_whitespace(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

EnvEntries parse_env_file(std::string_view text) {
  EnvEntries entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
    }
    line = util::trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    entries.emplace_back(std::string(util::trim_unicode_whitespace(line.substr(0, eq))),
                         std::string(util::trim_unicode_whitespace(line.substr(eq + 1))));
  }
  return entries;
}

EnvEntries read_env_file(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto text = read_utf8_file(path);
  return text ? parse_env_file(*text) : EnvEntries{};
}

std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &result) == ERANGE) buf.resize(buf.size() * 2);
  if (result && result->pw_dir && *result->pw_dir) return fs::path(result->pw_dir);
  return std::nullopt;
}

fs::path data_folder(const fs::path& home, std::string_view identifier) {
  return home / "Library/Application Support" / identifier;
}

std::expected<LaunchedServer, LaunchError> launch_server(const shell::App& app) {
  auto resources = app.resource_dir();
  if (!resources) return std::unexpected(LaunchError{resources.error()});
  return launch_server_from(*resources, app.context().config.identifier);
}

std::expected<LaunchedServer, LaunchError> launch_server_from(const fs::path& resource_dir,
                                                              std::string_view identifier) {
  const fs::path node = resource_dir / "node";
  const fs::path server_dir = resource_dir / "standalone";
  const fs::path script = server_dir / "server.js";
  const fs::path template_db = server_dir / "template.db";
  const fs::path env_file = server_dir / "qel-public.env";

  // The bundle may lose the execute bit (archives, copies); the result is not needed.
  struct stat st;
  if (::stat(node.c_str(), &st) == 0) (void)::chmod(node.c_str(), 0755);

  const auto home = home_folder();
  if (!home) return std::unexpected(LaunchError{"unknown path"});
  const fs::path data = data_folder(*home, identifier);
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return std::unexpected(os_error(ec.value()));

  const fs::path database = data / "local.db";
  // Copies that a killed launch left behind; a launch that is copying holds the folder in use.
  util::sweep_leftovers(data, [](const fs::directory_entry& entry) {
    std::error_code type_ec;
    return entry.symlink_status(type_ec).type() == fs::file_type::regular &&
           util::is_temporary_name(entry.path().filename().native(), ".local.db.");
  });
  if (::stat(database.c_str(), &st) != 0) {
    const util::FolderInUse copying(data);
    if (const int err = copy_database(template_db, database); err != 0) return std::unexpected(os_error(err));
  }

  const fs::path pid_file = data / "server.pid";
  remove_left_over_server(pid_file, script);

  EnvEntries env;
  // One entry carries the launch token: cleared on every way out.
  struct Wiper {
    EnvEntries& entries;
    ~Wiper() {
      for (auto& entry : entries) wipe(entry.second);
    }
  } wiper{env};
  for (const char* name : {"HOME", "TMPDIR", "USER", "LANG", "LC_ALL"})
    if (auto value = env_value(name)) env_set(env, name, std::move(*value));
  env_set(env, "PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  env_set(env, "PORT", "3000");
  env_set(env, "HOSTNAME", "127.0.0.1");
  env_set(env, "NODE_ENV", "production");
  std::string token = make_launch_token();
  env_set(env, "LOCAL_DATABASE_URL", "file:" + path_text(database));
  env_set(env, "VELKORA_LAUNCH_TOKEN", token);
  for (auto& [name, value] : read_env_file(env_file)) env_set(env, std::move(name), std::move(value));

  auto handle = spawn_server(node, script, server_dir, env);
  if (!handle) return std::unexpected(handle.error());

  if (std::ofstream out(pid_file, std::ios::binary | std::ios::trunc); out) out << handle->pid();
  return LaunchedServer{std::move(*handle), std::move(token)};
}

}  // namespace velkora::server
