#pragma once
// Temporary files and folders that a step cut short (the process killed in the middle) leaves
// behind. The step works under a shared lock on the folder they lie in; a sweep removes them
// only while it holds that folder's lock alone, so nothing that a running process still works
// on is ever removed. The kernel drops a dead process's lock with it.
#include <filesystem>
#include <functional>
#include <string_view>

namespace velkora::util {

// A shared lock on a folder for as long as the object lives; it waits for a sweep in progress.
// Where the folder cannot be locked it holds nothing, and sweeps of that folder do nothing.
class FolderInUse {
 public:
  explicit FolderInUse(const std::filesystem::path& folder);
  ~FolderInUse();
  FolderInUse(const FolderInUse&) = delete;
  FolderInUse& operator=(const FolderInUse&) = delete;

 private:
  int fd_ = -1;
};

// Removes the entries of `folder` that `is_leftover` picks (files, or folders with everything
// in them; links are not followed), unless another process holds the folder in use. Failures
// leave the entry where it is.
void sweep_leftovers(const std::filesystem::path& folder,
                     const std::function<bool(const std::filesystem::directory_entry&)>& is_leftover);

// True for `prefix` followed by the six letters and digits that mkstemp and mkdtemp put in
// place of "XXXXXX", then `suffix`.
bool is_temporary_name(std::string_view name, std::string_view prefix, std::string_view suffix = {});

}  // namespace velkora::util
