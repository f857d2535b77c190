// "fs": file access for pages, within the path scope of the command's grants and the files the
// user has dropped onto a window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "platform/plugins/fs_scope.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/command.hpp"
#include "platform/shell/paths.hpp"
#include "platform/util/os_error.hpp"
#include "platform/util/random.hpp"

namespace velkora::plugins {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;
using fs::DropAllowance;
using fs::PathScope;

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the folder `dir`, a resolved path, one component at a time without following any link,
// so a link put in place after the check cannot take the command elsewhere. With `create`,
// missing folders are made on the way. An error is the errno value.
std::expected<UniqueFd, int> open_folder(const stdfs::path& dir, bool create) {
  UniqueFd fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(fd.get(), name.c_str(), kFlags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      next = ::openat(fd.get(), name.c_str(), kFlags);
    }
    if (next < 0) return std::unexpected(errno);
    fd = UniqueFd(next);
  }
  return fd;
}

Json os_failure(std::string_view what, const stdfs::path& path, int err) {
  return Json(std::string(what) + " " + path.string() + ": " + util::os_error_text(err));
}

// This plugin's words for an argument of the wrong type.
Json wrong_type(std::string_view name, std::string_view type) {
  return Json("argument " + std::string(name) + " must be " + std::string(type));
}

std::expected<bool, Json> flag(const Json& args, std::string_view name, bool fallback) {
  auto value = shell::optional_bool(args, name, fallback);
  if (!value) return std::unexpected(wrong_type(name, "a boolean"));
  return *value;
}

// The checked target of a command: the path as the system would reach it, admitted by the scope.
struct Target {
  stdfs::path path;
};

class FsPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "fs"; }
  const shell::CommandTable& commands() const override { return commands_; }

  std::expected<void, std::string> initialize(shell::App& app, const Json&) override {
    app.backend().add_drop_listener(
        [drops = drops_](const shell::Window&, const std::vector<stdfs::path>& paths) {
          drops->admit(paths);
        });
    return {};
  }

 private:
  using Command = std::expected<Json, Json> (FsPlugin::*)(const shell::Invoke&) const;
  shell::CommandFn answer(Command command) const {
    return [this, command](shell::Invoke& invoke) { invoke.respond((this->*command)(invoke)); };
  }

  // {"path": P, "base_dir": D?}: P absolute, or relative to the base directory D.
  std::expected<Target, Json> target(const shell::Invoke& invoke) const {
    const auto path_arg = shell::required_string(invoke.args, "path");
    if (!path_arg) return std::unexpected(wrong_type("path", "a string"));
    const std::string& text = *path_arg;
    if (text.empty()) return std::unexpected(Json("argument path is empty"));
    if (text.find('\0') != std::string::npos)
      return std::unexpected(Json("argument path contains a NUL byte"));
    stdfs::path path(text);
    const auto base_arg = shell::optional_string(invoke.args, "base_dir");
    if (!base_arg) return std::unexpected(wrong_type("base_dir", "a string"));
    if (*base_arg) {
      if (path.is_absolute())
        return std::unexpected(Json("argument path must be relative when base_dir is given"));
      auto base = shell::base_directory(**base_arg, invoke.app.context());
      if (!base) return std::unexpected(Json(base.error()));
      path = *base / path;
    } else if (!path.is_absolute()) {
      return std::unexpected(Json("argument path is relative and no base_dir is given"));
    }
    auto resolved = fs::resolve_physical(path);
    if (!resolved) return std::unexpected(Json(resolved.error()));
    if (auto admitted = admits(invoke, resolved->string()); !admitted)
      return std::unexpected(admitted.error());
    return Target{std::move(*resolved)};
  }

  std::expected<void, Json> admits(const shell::Invoke& invoke, const std::string& resolved) const {
    bool allowed = drops_->allows(resolved);
    for (const acl::ScopeRef& ref : invoke.access.command_scopes) {
      auto scope = acl::decoded_scope<PathScope>(ref, "fs:path", [&](const acl::ScopeGrant& grant) {
        return PathScope::decode(grant, invoke.app.context());
      });
      if (!scope) return std::unexpected(Json("the file-system scope cannot be used: " + scope.error()));
      if ((*scope)->denies(resolved)) return std::unexpected(refusal(resolved));
      allowed = allowed || (*scope)->allows(resolved);
    }
    if (!allowed) return std::unexpected(refusal(resolved));
    return {};
  }

  static Json refusal(const std::string& resolved) {
    return Json("path " + resolved + " is not allowed by the file-system scope");
  }

  // → true or false
  std::expected<Json, Json> exists(const shell::Invoke& invoke) const {
    auto target = this->target(invoke);
    if (!target) return std::unexpected(target.error());
    const stdfs::path& path = target->path;
    if (!path.has_relative_path()) return true;
    auto dir = open_folder(path.parent_path(), false);
    if (!dir) {
      if (dir.error() == ENOENT || dir.error() == ENOTDIR) return false;
      return std::unexpected(os_failure("cannot look into", path.parent_path(), dir.error()));
    }
    struct stat st {};
    if (::fstatat(dir->get(), path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(os_failure("cannot look up", path, errno));
  }

  // {"recursive": bool?} → null
  std::expected<Json, Json> mkdir(const shell::Invoke& invoke) const {
    auto recursive = flag(invoke.args, "recursive", false);
    if (!recursive) return std::unexpected(recursive.error());
    auto target = this->target(invoke);
    if (!target) return std::unexpected(target.error());
    const stdfs::path& path = target->path;
    if (*recursive) {
      auto made = open_folder(path, true);
      if (!made) return std::unexpected(os_failure("cannot create folder", path, made.error()));
      return Json();
    }
    if (!path.has_relative_path()) return std::unexpected(os_failure("cannot create folder", path, EEXIST));
    auto dir = open_folder(path.parent_path(), false);
    if (!dir) return std::unexpected(os_failure("cannot open folder", path.parent_path(), dir.error()));
    if (::mkdirat(dir->get(), path.filename().c_str(), 0777) != 0)
      return std::unexpected(os_failure("cannot create folder", path, errno));
    return Json();
  }

  // {"contents": TEXT, "append": bool?, "create": bool?} → null; create defaults to true.
  std::expected<Json, Json> write_text_file(const shell::Invoke& invoke) const {
    const auto contents = shell::required_string(invoke.args, "contents");
    if (!contents) return std::unexpected(wrong_type("contents", "a string"));
    auto append = flag(invoke.args, "append", false);
    if (!append) return std::unexpected(append.error());
    auto create = flag(invoke.args, "create", true);
    if (!create) return std::unexpected(create.error());
    auto target = this->target(invoke);
    if (!target) return std::unexpected(target.error());
    const stdfs::path& path = target->path;
    if (!path.has_relative_path()) return std::unexpected(os_failure("cannot write", path, EISDIR));

    auto dir = open_folder(path.parent_path(), false);
    if (!dir) return std::unexpected(os_failure("cannot open folder", path.parent_path(), dir.error()));
    const std::string& text = *contents;
    if (!*append) return replace_file(dir->get(), path, text, *create);
    // O_NOFOLLOW: the last component is never followed, whatever was put there since the check;
    // O_NONBLOCK: a FIFO put there must not hang the command.
    int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (*create) flags |= O_CREAT;
    UniqueFd file(::openat(dir->get(), path.filename().c_str(), flags, 0666));
    if (file.get() < 0) return std::unexpected(os_failure("cannot open", path, errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(os_failure("cannot inspect", path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(path));
    if (auto written = write_all(file.get(), text); !written)
      return std::unexpected(os_failure("cannot write", path, written.error()));
    return Json();
  }

  static Json not_regular(const stdfs::path& path) {
    return Json("cannot write " + path.string() + ": not a regular file");
  }

  static std::expected<void, int> write_all(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(errno);
      written += static_cast<std::size_t>(n);
    }
    return {};
  }

  // The whole new contents go to a temporary file beside the old one, which is renamed over it
  // only once they are on disk: a failure on the way leaves the old file as it was. The
  // temporary name starts with a dot, which the scope never admits, and it is removed on every
  // failure.
  static std::expected<Json, Json> replace_file(int dir, const stdfs::path& path, std::string_view text,
                                                bool create) {
    const std::string name = path.filename().string();
    struct stat old {};
    const bool exists = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return std::unexpected(os_failure("cannot inspect", path, errno));
    if (!exists && !create) return std::unexpected(os_failure("cannot open", path, ENOENT));
    // A link is refused as opening it without following would be; a FIFO or device is no file.
    if (exists && S_ISLNK(old.st_mode)) return std::unexpected(os_failure("cannot open", path, ELOOP));
    if (exists && !S_ISREG(old.st_mode)) return std::unexpected(not_regular(path));

    const std::string temp = ".velkora-write-" + util::random_hex(8, "a temporary file name");
    // A new file gets the usual mode less the umask; a replaced one keeps its permission bits.
    UniqueFd file(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                           exists ? 0600 : 0666));
    if (file.get() < 0)
      return std::unexpected(os_failure("cannot create a temporary file beside", path, errno));
    struct Remover {
      int dir;
      const std::string& name;
      bool armed = true;
      ~Remover() {
        if (armed) ::unlinkat(dir, name.c_str(), 0);
      }
    } remover{dir, temp};
    if (exists && ::fchmod(file.get(), old.st_mode & 07777) != 0)
      return std::unexpected(os_failure("cannot set the permissions of", path, errno));
    if (auto written = write_all(file.get(), text); !written)
      return std::unexpected(os_failure("cannot write", path, written.error()));
    if (::fsync(file.get()) != 0) return std::unexpected(os_failure("cannot write", path, errno));
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
      return std::unexpected(os_failure("cannot replace", path, errno));
    remover.armed = false;
    return Json();
  }

  std::shared_ptr<DropAllowance> drops_ = std::make_shared<DropAllowance>();
  const shell::CommandTable commands_{
      {"exists", answer(&FsPlugin::exists)},
      {"mkdir", answer(&FsPlugin::mkdir)},
      {"write_text_file", answer(&FsPlugin::write_text_file)},
  };
};

}  // namespace

std::unique_ptr<shell::Plugin> make_fs_plugin() {
  return std::make_unique<FsPlugin>();
}

}  // namespace velkora::plugins
