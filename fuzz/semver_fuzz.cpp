// Semantic versions: a parsed version's text parses to an equal version with the same text, and
// any two parsed versions are ordered as an independent reading of their texts orders them.
#include <compare>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/util/semver.hpp"

namespace {

using velkora::util::Version;

// Every piece is kept, empty ones included, so the count is always separators plus one: "" gives
// one empty part, and "1..2" gives "1", "", "2".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// An empty text passes, as the loop never runs.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digit strings without leading zeros, of any length: the longer is the larger.
int compare_numbers(std::string_view a, std::string_view b) {
  // Equal lengths make byte order the same as numeric order; otherwise length decides, as in "10"
  // against "9", which gives 1.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a == b ? 0 : (a < b ? -1 : 1);
}

// Precedence read from the texts of two valid versions, without the parser's numbers.
int oracle(std::string_view a, std::string_view b) {
  // Build metadata after '+' takes no part in precedence; with no '+', find returns npos and the
  // whole text stays.
  a = a.substr(0, a.find('+'));
  b = b.substr(0, b.find('+'));
  const auto a_dash = a.find('-');
  const auto b_dash = b.find('-');
  // Relies on the texts being versions the parser accepted, so each core has three numeric parts
  // to index.
  const auto a_core = split(a.substr(0, a_dash), '.');
  const auto b_core = split(b.substr(0, b_dash), '.');
  for (std::size_t i = 0; i < 3; ++i) {
    if (const int c = compare_numbers(a_core[i], b_core[i])) return c;
  }
  // When only one side has a pre-release, the release ranks higher: 1.0.0 > 1.0.0-alpha.
  if (a_dash == std::string_view::npos || b_dash == std::string_view::npos) {
    if (a_dash == b_dash) return 0;
    return a_dash == std::string_view::npos ? 1 : -1;  // a pre-release comes first
  }
  const auto a_pre = split(a.substr(a_dash + 1), '.');
  const auto b_pre = split(b.substr(b_dash + 1), '.');
  // Numeric identifiers compare by value and come before alphanumeric ones; two alphanumeric
  // identifiers compare byte-wise. "alpha.1" against "alpha.beta" gives -1.
  for (std::size_t i = 0; i < a_pre.size() && i < b_pre.size(); ++i) {
    const bool a_num = all_digits(a_pre[i]);
    const bool b_num = all_digits(b_pre[i]);
    int c = 0;
    if (a_num && b_num)
      c = compare_numbers(a_pre[i], b_pre[i]);
    else if (a_num != b_num)
      c = a_num ? -1 : 1;
    else
      c = a_pre[i] == b_pre[i] ? 0 : (a_pre[i] < b_pre[i] ? -1 : 1);
    if (c) return c;
  }
  // When every shared identifier is equal, the shorter list comes first: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  if (a_pre.size() == b_pre.size()) return 0;
  return a_pre.size() < b_pre.size() ? -1 : 1;
}

// Brings the ordering down to -1, 0 or 1 so it can be compared with the oracle's int.
int sign(std::weak_ordering order) {
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

// The input holds up to three versions separated by 0xFF bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fields after the third are ignored.
  const auto fields = split(velkora::fuzz::as_text(data, size), '\xff');
  std::vector<std::pair<std::string, Version>> versions;
  for (std::size_t i = 0; i < fields.size() && i < 3; ++i) {
    const std::string text(fields[i]);
    const auto version = Version::parse(text);
    // Rejected texts are simply skipped; only accepted ones are checked.
    if (!version) continue;
    const std::string written = version->str();
    // Any text the parser accepts must already be exactly the text str() writes back.
    VELKORA_FUZZ_REQUIRE(written == text, "\"%s\" written back as \"%s\"", text.c_str(), written.c_str());
    const auto again = Version::parse(written);
    // The build part is checked apart from ==, so a round trip that kept precedence but lost build
    // metadata still fails.
    VELKORA_FUZZ_REQUIRE(again && *again == *version && again->build == version->build, "\"%s\"",
                         written.c_str());
    versions.emplace_back(text, *version);
  }
  // Every ordered pair is checked, each version against itself included, which must give 0.
  for (const auto& [a_text, a] : versions) {
    for (const auto& [b_text, b] : versions) {
      const int order = sign(a <=> b);
      VELKORA_FUZZ_REQUIRE(order == oracle(a_text, b_text), "\"%s\" <=> \"%s\" is %d, expected %d",
                           a_text.c_str(), b_text.c_str(), order, oracle(a_text, b_text));
      VELKORA_FUZZ_REQUIRE(order == -sign(b <=> a), "\"%s\" and \"%s\" are not antisymmetric", a_text.c_str(),
                           b_text.c_str());
      VELKORA_FUZZ_REQUIRE((a == b) == (order == 0), "\"%s\" == \"%s\" disagrees with <=>", a_text.c_str(),
                           b_text.c_str());
    }
  }
  // Transitivity is checked only for the three versions in input order.
  if (versions.size() == 3) {
    const auto& [x, y, z] = std::tie(versions[0].second, versions[1].second, versions[2].second);
    VELKORA_FUZZ_REQUIRE(!(x <= y && y <= z) || x <= z, "\"%s\" <= \"%s\" <= \"%s\" is not transitive",
                         versions[0].first.c_str(), versions[1].first.c_str(), versions[2].first.c_str());
  }
  return 0;
}
