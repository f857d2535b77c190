/*
 * Parses, prints and orders strict semantic versions. parse splits the text at the first '+' and
 * then the first '-', reads the three core numbers with parse_number, and splits the pre-release
 * and build parts with split_identifiers; every helper reports through failure, so each message
 * quotes the whole input. str writes the fields back in canonical form, and operator<=> ranks by
 * core numbers, then pre-release identifiers, never looking at build.
 */
#include "platform/util/semver.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace velkora::util {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Every message names the whole input and the reason, e.g. invalid semantic version "1.2":
// expected MAJOR.MINOR.PATCH.
std::unexpected<std::string> failure(std::string_view text, std::string_view reason) {
  std::string message = "invalid semantic version \"";
  message.append(text);
  message += "\": ";
  message.append(reason);
  return std::unexpected(std::move(message));
}

// A numeric identifier: digits only, no leading zero unless it is "0", at most 2^64 - 1.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view digits,
                                                       std::string_view what) {
  if (digits.empty()) return failure(text, std::string(what) + " is empty");
  if (!std::ranges::all_of(digits, is_digit)) {
    return failure(text, std::string(what) + " \"" + std::string(digits) + "\" is not a number");
  }
  if (digits.size() > 1 && digits.front() == '0') {
    return failure(text, std::string(what) + " \"" + std::string(digits) + "\" has a leading zero");
  }
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is checked before multiplying: value * 10 + digit exceeds kMax exactly when value >
    // (kMax - digit) / 10. For 18446744073709551616, value is 1844674407370955161 before the last
    // digit 6, and (kMax - 6) / 10 is 1844674407370955160, so it fails.
    if (value > (kMax - digit) / 10) {
      return failure(text, std::string(what) + " \"" + std::string(digits) + "\" does not fit in 64 bits");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Splits a dot-separated list of identifiers; every identifier must be non-empty and made of
// [0-9A-Za-z-].
std::expected<std::vector<std::string_view>, std::string> split_identifiers(std::string_view text,
                                                                            std::string_view part,
                                                                            std::string_view what) {
  std::vector<std::string_view> identifiers;
  std::size_t start = 0;
  while (true) {
    // An empty part, a trailing dot or two dots in a row yield an empty identifier below, so
    // "1.0.0-rc." and "1.0.0-rc..1" fail.
    const std::size_t dot = part.find('.', start);
    const std::string_view identifier =
        part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (identifier.empty()) return failure(text, std::string(what) + " has an empty identifier");
    if (!std::ranges::all_of(identifier, is_identifier_char)) {
      return failure(text, std::string(what) + " identifier \"" + std::string(identifier) +
                               "\" has a character outside [0-9A-Za-z-]");
    }
    identifiers.push_back(identifier);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return identifiers;
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) return failure(text, "empty text");

  std::string_view core = text;
  std::string_view pre_part;
  std::string_view build_part;
  bool has_pre = false;
  bool has_build = false;
  // Build metadata starts at the first '+'; a '-' before it starts the pre-release (hyphens
  // inside the pre-release or build identifiers are ordinary characters).
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build_part = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Searched only in what precedes '+', so a hyphen inside build metadata never starts a
  // pre-release: 1.0.0+b-1 has none.
  if (const auto minus = core.find('-'); minus != std::string_view::npos) {
    pre_part = core.substr(minus + 1);
    core = core.substr(0, minus);
    has_pre = true;
  }

  Version version;
  // The fields are filled through pointers so one loop parses all three, with kNames naming each
  // in messages.
  std::uint64_t* const fields[] = {&version.major, &version.minor, &version.patch};
  constexpr std::string_view kNames[] = {"major version", "minor version", "patch version"};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    const bool last = i == 2;
    if (!last && dot == std::string_view::npos) return failure(text, "expected MAJOR.MINOR.PATCH");
    if (last && dot != std::string_view::npos) return failure(text, "more than three version numbers");
    const std::string_view digits =
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto number = parse_number(text, digits, kNames[i]);
    if (!number) return std::unexpected(std::move(number.error()));
    *fields[i] = *number;
    // After the third number dot is npos and dot + 1 wraps to 0, but the loop ends there, so start
    // is not read again.
    start = dot + 1;
  }

  if (has_pre) {
    auto identifiers = split_identifiers(text, pre_part, "pre-release");
    if (!identifiers) return std::unexpected(std::move(identifiers.error()));
    for (const std::string_view identifier : *identifiers) {
      // All-digit pre-release identifiers become numbers, so leading zeros and 64-bit overflow are
      // rejected here: "1.0.0-01" fails, while "1.0.0-0a" is kept as text.
      if (std::ranges::all_of(identifier, is_digit)) {
        auto number = parse_number(text, identifier, "pre-release identifier");
        if (!number) return std::unexpected(std::move(number.error()));
        version.pre_release.emplace_back(*number);
      } else {
        version.pre_release.emplace_back(std::string(identifier));
      }
    }
  }
  if (has_build) {
    // Build identifiers may have leading zeros; they are never compared as numbers.
    auto identifiers = split_identifiers(text, build_part, "build metadata");
    if (!identifiers) return std::unexpected(std::move(identifiers.error()));
    for (const std::string_view identifier : *identifiers) version.build.emplace_back(identifier);
  }
  return version;
}

std::string Version::str() const {
  std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    // The first pre-release identifier follows '-', later ones '.'; build identifiers below
    // likewise take '+' then '.'.
    text += i == 0 ? '-' : '.';
    if (const auto* number = std::get_if<std::uint64_t>(&pre_release[i])) {
      text += std::to_string(*number);
    } else {
      text += std::get<std::string>(pre_release[i]);
    }
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    text += i == 0 ? '+' : '.';
    text += build[i];
  }
  return text;
}

std::weak_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) {
    return c;
  }
  // A version without a pre-release ranks above any pre-release of the same core.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // At most one side has a pre-release here: equal sizes mean both are empty; otherwise the
    // empty side is greater, so 1.0.0 > 1.0.0-alpha.
    return b.pre_release.size() == a.pre_release.size() ? std::weak_ordering::equivalent
           : a.pre_release.empty()                      ? std::weak_ordering::greater
                                                        : std::weak_ordering::less;
  }
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    // Numeric identifiers rank below alphanumeric ones: index 0 (number) < index 1 (text).
    if (x.index() != y.index()) return x.index() <=> y.index();
    // Same kind: numbers compare numerically (2 < 11), strings by byte order ("Z" < "a").
    if (const auto c = x <=> y; c != 0) return c;
  }
  // With an equal common prefix the longer list ranks higher, so 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace velkora::util
