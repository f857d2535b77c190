#pragma once
#include <map>
#include <optional>
#include <string>

namespace velkora::testing {

// Sets or clears environment variables for the life of the object and puts every one it touched
// back as it was, so a test that moves HOME leaves the next test the real one.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velkora::testing
