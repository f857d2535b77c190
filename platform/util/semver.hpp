#pragma once
// Strict semantic versions: MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD], with no prefix, no
// leading zeros in numeric identifiers and every number within 64 bits.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkora::util {

// A pre-release identifier: numeric (compared as a number) or alphanumeric (compared by bytes).
using PreReleaseIdentifier = std::variant<std::uint64_t, std::string>;

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<PreReleaseIdentifier> pre_release;
  std::vector<std::string> build;  // kept as written; plays no part in precedence

  static std::expected<Version, std::string> parse(std::string_view text);

  std::string str() const;

  // Precedence order: build metadata is ignored, so versions that differ only in it are
  // equivalent (compare their `build` members to tell them apart).
  friend std::weak_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

}  // namespace velkora::util
