/*
 * Home folder from HOME, else from a getpwuid_r lookup with a growing buffer.
 */
#include "platform/util/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velkora::util {

std::optional<std::filesystem::path> home_folder(HomeRule rule) {
  const auto passes = [rule](const char* value) {
    return value && (rule == HomeRule::Absolute ? value[0] == '/' : value[0] != '\0');
  };
  if (const char* home = std::getenv("HOME"); passes(home)) return std::filesystem::path(home);
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, so 16384 bytes is the first try.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer is too small; it doubles until 1 << 20 bytes, and a lookup that still
  // fails then leaves found null.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found && passes(found->pw_dir)) return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

}  // namespace velkora::util
