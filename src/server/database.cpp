#include "src/server/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/util/leftovers.hpp"

namespace velkora::server {
namespace fs = std::filesystem;
namespace {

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

}  // namespace

fs::path data_folder(const fs::path& home, std::string_view identifier) {
  return home / "Library/Application Support" / identifier;
}

int provide_database(const fs::path& data, const fs::path& template_db) {
  const fs::path database = data / "local.db";
  // Copies that a killed launch left behind; a launch that is copying holds the folder in use.
  util::sweep_leftovers(data, [](const fs::directory_entry& entry) {
    std::error_code type_ec;
    return entry.symlink_status(type_ec).type() == fs::file_type::regular &&
           util::is_temporary_name(entry.path().filename().native(), ".local.db.");
  });
  struct stat st;
  if (::stat(database.c_str(), &st) == 0) return 0;
  const util::FolderInUse copying(data);
  return copy_database(template_db, database);
}

}  // namespace velkora::server
