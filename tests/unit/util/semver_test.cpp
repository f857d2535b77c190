/*
 * Tests Version::parse, str and the comparison operators. Valid strings are checked field by field
 * and must come back unchanged from str. Invalid strings must fail with a shared "invalid semantic
 * version" text plus a specific reason. Ordering tests build versions through v, which records a
 * failure but still returns a Version so the test goes on.
 */
#include "platform/util/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkora::util {
namespace {

// Pre-release identifiers are typed: pure digits hold a std::uint64_t and anything else holds a
// string.
struct ValidCase {
  std::string text;
  std::uint64_t major, minor, patch;
  std::vector<PreReleaseIdentifier> pre_release;
  std::vector<std::string> build;
};

TEST(Semver, ParsesValidForms) {
  using P = PreReleaseIdentifier;
  // An identifier of digits alone is numeric, so "alpha.1" gives a string and the number 1, while
  // "0a" and "01-" stay strings; the maximum std::uint64_t is accepted in each core part and in a
  // numeric pre-release identifier.
  const std::vector<ValidCase> cases = {
      {"1.0.3", 1, 0, 3, {}, {}},
      {"0.0.0", 0, 0, 0, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha", 1, 0, 0, {P{std::string("alpha")}}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {P{std::string("alpha")}, P{std::uint64_t{1}}}, {}},
      {"1.0.0-0.3.7", 1, 0, 0, {P{std::uint64_t{0}}, P{std::uint64_t{3}}, P{std::uint64_t{7}}}, {}},
      {"1.0.0-x.7.z.92",
       1,
       0,
       0,
       {P{std::string("x")}, P{std::uint64_t{7}}, P{std::string("z")}, P{std::uint64_t{92}}},
       {}},
      {"1.0.0-x-y-z.--", 1, 0, 0, {P{std::string("x-y-z")}, P{std::string("--")}}, {}},
      // Digits with a letter or hyphen are alphanumeric, so a leading zero is fine there.
      {"1.0.0-0a.01-", 1, 0, 0, {P{std::string("0a")}, P{std::string("01-")}}, {}},
      {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
      // Build identifiers keep leading zeros; they are not numbers.
      {"1.0.0-beta+exp.sha.5114f85.007", 1, 0, 0, {P{std::string("beta")}}, {"exp", "sha", "5114f85", "007"}},
      {"1.0.0+21AF26D3---117B344092BD", 1, 0, 0, {}, {"21AF26D3---117B344092BD"}},
      {"18446744073709551615.18446744073709551615.18446744073709551615",
       UINT64_MAX,
       UINT64_MAX,
       UINT64_MAX,
       {},
       {}},
      {"1.2.3-18446744073709551615", 1, 2, 3, {P{UINT64_MAX}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = Version::parse(c.text);
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(version->major, c.major);
    EXPECT_EQ(version->minor, c.minor);
    EXPECT_EQ(version->patch, c.patch);
    EXPECT_EQ(version->pre_release, c.pre_release);
    EXPECT_EQ(version->build, c.build);
    // For every accepted case, str reproduces the input exactly, so a round trip loses nothing.
    EXPECT_EQ(version->str(), c.text);
  }
}

TEST(Semver, RejectsInvalidFormsWithAReason) {
  struct Case {
    std::string text;
    std::string reason;  // part of the error text
  };
  // A leading "v", "=" or space, trailing text and an embedded NUL all report "not a number";
  // 18446744073709551616 is one past the 64-bit maximum; "-1.0.3" reports the part-count error.
  const std::vector<Case> cases = {
      {"", "empty"},
      {"v1.0.3", "not a number"},
      {"V1.0.3", "not a number"},
      {"=1.0.3", "not a number"},
      {"1", "MAJOR.MINOR.PATCH"},
      {"1.0", "MAJOR.MINOR.PATCH"},
      {"1.0.3.4", "more than three"},
      {"01.0.3", "leading zero"},
      {"1.00.3", "leading zero"},
      {"1.0.03", "leading zero"},
      {"1.0.0-01", "leading zero"},
      {"1.0.0-alpha.00", "leading zero"},
      {"18446744073709551616.0.0", "64 bits"},
      {"1.99999999999999999999.0", "64 bits"},
      {"1.0.0-18446744073709551616", "64 bits"},
      {".0.3", "empty"},
      {"1..3", "empty"},
      {"1.0.", "empty"},
      {"1.0.0-", "empty identifier"},
      {"1.0.0+", "empty identifier"},
      {"1.0.0-alpha..1", "empty identifier"},
      {"1.0.0-alpha.", "empty identifier"},
      {"1.0.0+build.", "empty identifier"},
      {"1.0.0-alpha+", "empty identifier"},
      {" 1.0.3", "not a number"},
      {"1.0.3 ", "not a number"},
      {"1.0.3\n", "not a number"},
      {"1.0.3x", "not a number"},
      {"1.0.+3", "empty"},
      {"1.0.0-al_pha", "outside [0-9A-Za-z-]"},
      {"1.0.0-alpha+b+c", "outside [0-9A-Za-z-]"},
      {"1.0.0-\xC3\xA9", "outside [0-9A-Za-z-]"},
      {std::string("1.0.3\0", 6), "not a number"},
      {"-1.0.3", "MAJOR.MINOR.PATCH"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the NUL and non-ASCII bytes so the trace stays readable.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const auto version = Version::parse(c.text);
    // The message is built only when the assertion fails, that is, when a version exists, so str
    // is never called on an error.
    ASSERT_FALSE(version.has_value()) << version->str();
    EXPECT_NE(version.error().find("invalid semantic version"), std::string::npos) << version.error();
    EXPECT_NE(version.error().find(c.reason), std::string::npos) << version.error();
  }
}

// A parse failure is recorded without stopping the test, and a default Version is returned in its
// place.
Version v(std::string_view text) {
  auto version = Version::parse(text);
  EXPECT_TRUE(version.has_value()) << text;
  return version.value_or(Version{});
}

// Numeric identifiers compare as numbers (2 < 10) and rank below alphanumeric ones (10 < alpha); a
// shorter list ranks below a longer one with the same start (alpha < alpha.1); any pre-release
// ranks below its release; core parts compare numerically (1.0.3 < 1.0.10).
TEST(Semver, OrdersByPrecedence) {
  // Each ranks strictly below the next.
  const std::vector<std::string> ascending = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.3",
      "1.0.10",
      "1.2.0",
      "1.10.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  // Only neighbours are compared; the ordering holds as long as it is transitive.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    const Version lower = v(ascending[i]);
    const Version higher = v(ascending[i + 1]);
    EXPECT_TRUE(lower < higher);
    EXPECT_TRUE(higher > lower);
    EXPECT_FALSE(lower == higher);
  }
  // Alphanumeric identifiers compare by bytes: upper case sorts before lower case.
  EXPECT_LT(v("1.0.0-Beta"), v("1.0.0-alpha"));
}

// Two versions that differ only in build metadata are equal and compare equivalent, which is why
// the ordering is weak; a pre-release still ranks below its release when both carry builds.
TEST(Semver, BuildMetadataPlaysNoPartInPrecedence) {
  const Version plain = v("1.0.3");
  const Version built = v("1.0.3+build.7");
  EXPECT_EQ(plain, built);
  EXPECT_EQ(plain <=> built, std::weak_ordering::equivalent);
  EXPECT_NE(plain.build, built.build);
  EXPECT_LT(v("1.0.3-rc.1+zzz"), v("1.0.3+aaa"));
}

}  // namespace
}  // namespace velkora::util
