#pragma once
// The embedded frontend files, served under the application's built-in origin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::shell {

class Assets {
 public:
  virtual ~Assets() = default;
  // The file's bytes, decompressed afresh; nothing when the key is absent.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
};

}  // namespace velkora::shell
