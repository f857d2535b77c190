/*
 * Writes diagnostic lines to standard error through one retrying loop; eprintln aborts if the line
 * cannot be written, and fatal aborts after a best-effort write.
 */
#include "platform/util/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace velkora::util {
namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that returns zero makes no progress, so it counts as failure rather than looping
    // forever.
    if (n == 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void eprintln(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  if (!write_all(STDERR_FILENO, buf)) std::abort();
}

void fatal(std::string_view message) {
  std::string buf(message);
  buf.push_back('\n');
  (void)write_all(STDERR_FILENO, buf);
  std::abort();
}

}  // namespace velkora::util
