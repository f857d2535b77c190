#pragma once
// Environment changes that last for a scope: a test that sets a variable for the code under
// test gives every later test in the same process the environment it started with.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  // Each variable's value before its first change here; none when it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace velkora::testing
