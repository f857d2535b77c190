#pragma once
// The one way this program starts another program. Every child starts with default signal
// dispositions and an empty signal mask (this process ignores SIGPIPE and blocks signals in
// some threads), and inherits only the descriptors it is given plus those not marked
// close-on-exec.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkora::util {

struct SpawnSpec {
  // A descriptor of the child: a copy of this process's `from`, or, when `from` is negative,
  // `path` opened with `flags`. They are made in order: a `from` that an earlier entry's
  // target replaced is that entry's.
  struct Descriptor {
    int target = -1;
    int from = -1;
    std::string path{};
    int flags = 0;
  };

  std::vector<std::string> argv{};
  std::string program{};     // what is run; empty: argv[0]
  bool search_path = false;  // a program without a slash is looked up in this process's PATH
  // NAME=VALUE entries; none: this process's environment.
  std::optional<std::vector<std::string>> env{};
  std::optional<std::filesystem::path> working_folder{};
  std::vector<Descriptor> descriptors{};
  // Every descriptor that is not a target above is closed, close-on-exec or not.
  bool close_other_descriptors = false;
  // 0: the child leads a new group; a group id: it joins that group; none: it stays in ours.
  std::optional<pid_t> process_group{};
  // SIGKILL reaches the child when the thread that spawned it ends (with it, the process).
  bool killed_with_parent = false;
};

// Starts the program and returns once it runs it: the child's id, or the error number of the
// step that failed (the child has then been collected). Text with a NUL is EINVAL.
std::expected<pid_t, int> spawn(const SpawnSpec& spec);

}  // namespace velkora::util
