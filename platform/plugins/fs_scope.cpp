/*
 * Finds the physical path the system would reach for a requested path, and decides whether it is
 * admitted by a grant's path scope or by the user's drops. resolve_physical walks the components
 * through a queue, following each existing link with lstat and readlink. PathScope::decode turns
 * allow and deny entries into globs; an entry that begins with a base directory is anchored to
 * that directory's resolved folder, and Entry::matches checks that folder before the glob.
 * DropAllowance keeps the resolved dropped paths under a mutex. Both kinds of check expect a path
 * already passed through resolve_physical.
 */
#include "platform/plugins/fs_scope.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "platform/shell/paths.hpp"
#include "platform/util/os_error.hpp"

namespace velkora::plugins::fs {
namespace {

namespace stdfs = std::filesystem;

// The system's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// The plugin's path rules: case is folded, and a separator or a leading dot is matched only
// literally.
constexpr acl::GlobOptions kPathRules{
    .case_sensitive = false, .literal_separator = true, .literal_leading_dot = true};

// Puts the components in their order ahead of those still pending: pending [c] and path /x/y give
// [x, y, c]. For "/" nothing is inserted.
void push_parts_front(std::deque<std::string>& pending, const stdfs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  pending.insert(pending.begin(), parts.begin(), parts.end());
}

// A backslash goes before each glob metacharacter, so a folder named "a[1]" becomes "a\[1\]" and
// matches only itself.
std::string glob_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The '/' check keeps "/home/ab" from counting as inside "/home/a". The folder "/" holds every
// path, although the character after it is not a '/'.
bool within(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || path[folder.size()] == '/' || folder == "/";
}

}  // namespace

std::expected<stdfs::path, std::string> resolve_physical(const stdfs::path& absolute) {
  if (!absolute.is_absolute()) return std::unexpected(absolute.string() + " is not an absolute path");
  std::deque<std::string> pending;
  push_parts_front(pending, absolute);
  std::string resolved;  // "" is the root
  int links = 0;
  // How many of the last parts of `resolved` do not exist. Below a missing part nothing can be a
  // link; a ".." takes one of them away lexically, and once none is left the parts are looked
  // up again, so a ".." never leads back into existing folders past a link left unresolved.
  std::size_t missing = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    // An empty component comes from a trailing or doubled slash, and is skipped like ".".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Drops the last component: "/a/b" becomes "/a", and "/a" becomes "" (the root). At the
      // root, ".." stays at the root.
      resolved.erase(resolved.empty() ? 0 : resolved.rfind('/'));
      if (missing > 0) --missing;
      continue;
    }
    std::string candidate = resolved + "/" + part;
    if (missing == 0) {
      struct stat st {};
      // lstat does not follow the part itself. ENOTDIR, as well as ENOENT, marks it as missing.
      if (::lstat(candidate.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
          return std::unexpected("cannot resolve \"" + candidate + "\": " + util::os_error_text(errno));
        missing = 1;
      } else if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks)
          return std::unexpected("cannot resolve \"" + absolute.string() + "\": too many symbolic links");
        // The buffer is one byte larger than the size lstat reported, so a target that has grown
        // fills it and is caught below.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t len = ::readlink(candidate.c_str(), target.data(), target.size());
        if (len < 0)
          return std::unexpected("cannot resolve \"" + candidate + "\": " + util::os_error_text(errno));
        // A link rewritten since lstat may not fit: look again.
        if (static_cast<std::size_t>(len) >= target.size()) {
          pending.push_front(part);
          continue;
        }
        target.resize(static_cast<std::size_t>(len));
        if (target.empty())
          return std::unexpected("cannot resolve \"" + candidate + "\": empty symbolic link");
        // A relative target continues from the link's folder, an absolute one from the root.
        if (target.front() == '/') resolved.clear();
        // Prefixing "/" makes a relative target absolute, so that relative_path yields all of its
        // components. An absolute target is unchanged by it.
        push_parts_front(pending, "/" / stdfs::path(target));
        continue;
      }
    } else {
      // Below a missing part nothing is looked up; the part only adds to the count.
      ++missing;
    }
    resolved = std::move(candidate);
  }
  // An empty result stands for the root.
  return resolved.empty() ? stdfs::path("/") : stdfs::path(resolved);
}

// The folder check comes first for a base-directory entry, so a case-folded glob cannot match
// outside that exact folder.
bool PathScope::Entry::matches(std::string_view resolved) const {
  if (!folder.empty() && !within(resolved, folder)) return false;
  return glob.matches(resolved);
}

std::expected<PathScope::Entry, std::string> PathScope::decode_entry(const acl::Json& value,
                                                                     const shell::AppContext& context) {
  const auto field = value.is_object() ? value.find("path") : value.end();
  if (!value.is_object() || field == value.end() || !field->is_string())
    return std::unexpected("scope entry " + value.dump() + " is not {\"path\": TEXT}");
  const std::string pattern = field->get<std::string>();
  // An absolute pattern is used as the glob as it stands, with no folder to check.
  if (pattern.starts_with('/')) return Entry{"", acl::Glob(pattern, kPathRules)};
  if (!pattern.starts_with('$'))
    return std::unexpected("scope entry \"" + pattern + "\" is neither absolute nor a base directory");
  const auto slash = pattern.find('/');
  auto base = shell::base_directory(std::string_view(pattern).substr(0, slash), context);
  if (!base) return std::unexpected(base.error());
  auto folder = resolve_physical(*base);
  if (!folder) return std::unexpected(folder.error());
  std::string text = folder->string();
  std::string glob = glob_escaped(text);
  if (slash != std::string::npos) {
    // Only the resolved root "/" ends in a slash; dropping it avoids "//".
    if (glob.ends_with('/')) glob.pop_back();
    glob += pattern.substr(slash);
  }
  return Entry{std::move(text), acl::Glob(std::move(glob), kPathRules)};
}

std::expected<PathScope, std::string> PathScope::decode(const acl::ScopeGrant& grant,
                                                        const shell::AppContext& context) {
  PathScope scope;
  for (const acl::Json& value : grant.allow) {
    // An allowed folder that cannot be found here admits nothing; the others still count.
    if (auto entry = decode_entry(value, context)) scope.allow_.push_back(std::move(*entry));
  }
  for (const acl::Json& value : grant.deny) {
    // A denial that cannot be read must not turn into an allowance.
    auto entry = decode_entry(value, context);
    if (!entry) return std::unexpected("unusable denied path: " + entry.error());
    scope.deny_.push_back(std::move(*entry));
  }
  return scope;
}

// Any one matching entry admits the path; a scope with no allow entries admits nothing.
bool PathScope::allows(std::string_view resolved) const {
  for (const Entry& entry : allow_) {
    if (entry.matches(resolved)) return true;
  }
  return false;
}

bool PathScope::denies(std::string_view resolved) const {
  for (const Entry& entry : deny_) {
    if (entry.matches(resolved)) return true;
  }
  return false;
}

void DropAllowance::admit(const std::vector<stdfs::path>& paths) {
  std::vector<Dropped> admitted;
  for (const stdfs::path& path : paths) {
    // Each path is resolved outside the lock. A path that cannot be resolved is skipped without an
    // error.
    auto resolved = resolve_physical(path);
    if (!resolved) continue;
    std::error_code ec;
    // is_directory reports failure through `ec`, so a path that cannot be inspected counts as a
    // file.
    admitted.push_back({resolved->string(), stdfs::is_directory(*resolved, ec)});
  }
  const std::lock_guard lock(mutex_);
  for (Dropped& entry : admitted) {
    // The same file dropped again adds nothing.
    const bool known = std::ranges::any_of(
        dropped_, [&](const Dropped& d) { return d.path == entry.path && d.folder == entry.folder; });
    if (!known) dropped_.push_back(std::move(entry));
  }
}

bool DropAllowance::allows(std::string_view resolved) const {
  const std::lock_guard lock(mutex_);
  for (const Dropped& dropped : dropped_) {
    // A dropped folder admits itself and everything below it; a dropped file admits only its exact
    // path.
    if (dropped.folder ? within(resolved, dropped.path) : resolved == dropped.path) return true;
  }
  return false;
}

}  // namespace velkora::plugins::fs
