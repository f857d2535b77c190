/*
 * Coordinates cleanup with flock on the folder's own descriptor: FolderInUse takes a shared lock
 * that waits out a sweep, and sweep_leftovers removes entries only under an exclusive lock taken
 * without waiting; is_temporary_name picks out mkstemp-style names.
 */
#include "platform/util/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace velkora::util {
namespace fs = std::filesystem;
namespace {

int open_folder(const fs::path& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

FolderInUse::FolderInUse(const fs::path& folder) : fd_(open_folder(folder)) {
  if (fd_ < 0) return;
  int rc;
  while ((rc = ::flock(fd_, LOCK_SH)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FolderInUse::~FolderInUse() {
  if (fd_ >= 0) ::close(fd_);
}

void sweep_leftovers(const fs::path& folder,
                     const std::function<bool(const fs::directory_entry&)>& is_leftover) {
  const int fd = open_folder(folder);
  if (fd < 0) return;
  int rc;
  // LOCK_NB: a sweep never waits, so if any process holds a shared lock it returns at once and
  // removes nothing.
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!is_leftover(*it)) continue;
      std::error_code removed;
      fs::remove_all(it->path(), removed);
    }
  }
  ::close(fd);
}

bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // With the length fixed at prefix + 6 + suffix, prefix and suffix cannot overlap and exactly six
  // characters lie between them.
  if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  for (char c : name.substr(prefix.size(), 6)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace velkora::util
