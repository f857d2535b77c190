#pragma once
// A child process for tests: its own process group, standard output and error captured in
// files, bounded waits, and killed with its whole group and reaped on every path.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace velkora::testing {

class Subprocess {
 public:
  // Starts argv[0] (searched on PATH) with this process's environment plus `env` (an empty
  // value unsets the variable). Throws when it cannot be started.
  Subprocess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signum) const;
  // The wait status once the process has ended, or nothing when `timeout` passed first.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Everything the process has written so far.
  std::string out() const;
  std::string err() const;
  // Waits until the standard output holds `text`; false when `timeout` passed first or the
  // process ended without writing it.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout);
  // The same for the standard error.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout);

 private:
  bool wait_for(std::string (Subprocess::*stream)() const, const std::string& text,
                std::chrono::milliseconds timeout);
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The result of a child run to its end: wait status (if it ended) and its output.
struct Finished {
  std::optional<int> status;
  std::string out;
  std::string err;
};
// Runs argv to its end, bounded by `timeout` (killed after it).
Finished run_to_end(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    std::chrono::milliseconds timeout);

// "exit 3", "signal 6", or "running" for a wait status.
std::string describe_status(const std::optional<int>& status);

}  // namespace velkora::testing
