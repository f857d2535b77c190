#pragma once
// Which paths the file-system commands may touch: the path scope of their grants, read under the
// plugin's path rules, and the files and folders the user has dropped onto a window.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/glob.hpp"
#include "platform/acl/permission_set.hpp"
#include "platform/shell/context.hpp"

namespace velkora::plugins::fs {

// The path the system would reach through `absolute`: every symbolic link among the parts that
// exist followed (a dangling one too, to where it points), "." and ".." taken away. Parts that
// do not exist are kept as written; a ".." after one takes it away, and the parts after that
// are looked up again, so no existing part of the result is a link. The scope is checked
// against this path, and the commands then work on it, never on the text they were given.
std::expected<std::filesystem::path, std::string> resolve_physical(const std::filesystem::path& absolute);

// A path scope: entries {"path": PATTERN}, where PATTERN is absolute or begins with a
// base-directory variable ("$DOWNLOAD/Velkora/*"). A "*" stays within one component and does not
// match a leading "."; "**" crosses components; ASCII letters of the entry's own text match
// without regard to case. The variable's folder (resolved like a requested path) must match
// exactly, so folding case never leads into a neighbour of the user's Downloads folder.
class PathScope {
 public:
  static std::expected<PathScope, std::string> decode(const acl::ScopeGrant& grant,
                                                      const shell::AppContext& context);
  bool allows(std::string_view resolved) const;
  bool denies(std::string_view resolved) const;

 private:
  struct Entry {
    std::string folder;  // the variable's resolved folder; empty for an absolute entry
    acl::Glob glob;
    bool matches(std::string_view resolved) const;
  };
  static std::expected<Entry, std::string> decode_entry(const acl::Json& value,
                                                        const shell::AppContext& context);
  std::vector<Entry> allow_;
  std::vector<Entry> deny_;
};

// Files and folders the user dropped: each admits itself and, for a folder, everything below it.
class DropAllowance {
 public:
  void admit(const std::vector<std::filesystem::path>& paths);
  bool allows(std::string_view resolved) const;

 private:
  struct Dropped {
    std::string path;  // resolved when it was dropped
    bool folder = false;
  };
  mutable std::mutex mutex_;
  std::vector<Dropped> dropped_;
};

}  // namespace velkora::plugins::fs
