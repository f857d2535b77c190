#include "platform/acl/glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkora::acl {
namespace {

struct GlobCase {
  std::string pattern;
  GlobOptions options;
  std::vector<std::string> matching;
  std::vector<std::string> not_matching;
};

constexpr GlobOptions kLabels{};

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}
constexpr GlobOptions kPaths{.case_sensitive = false, .literal_separator = true, .literal_leading_dot = true};

void PrintTo(const GlobCase& c, std::ostream* os) {
  *os << '"' << c.pattern << '"';
}

class GlobTable : public testing::TestWithParam<GlobCase> {};

TEST_P(GlobTable, MatchesExactlyTheListedTexts) {
  const GlobCase& c = GetParam();
  const Glob glob(c.pattern, c.options);
  EXPECT_EQ(glob.pattern(), c.pattern);
  for (const std::string& text : c.matching) EXPECT_TRUE(glob.matches(text)) << text;
  for (const std::string& text : c.not_matching) EXPECT_FALSE(glob.matches(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    WindowLabels, GlobTable,
    testing::Values(
        GlobCase{"main", kLabels, {"main"}, {"Main", "MAIN", "main ", " main", "mai", "main2", ""}},
        GlobCase{"*", kLabels, {"", "main", "a/b", ".hidden"}, {}},
        GlobCase{"win-*", kLabels, {"win-", "win-1", "win-a/b"}, {"win", "Win-1", "xwin-1"}},
        GlobCase{"?ain", kLabels, {"main", "lain"}, {"ain", "mmain"}},
        GlobCase{"[ml]ain", kLabels, {"main", "lain"}, {"Main", "rain"}},
        GlobCase{"[!m]ain", kLabels, {"lain", "Main"}, {"main"}},
        GlobCase{"a\\*", kLabels, {"a*"}, {"ab", "a"}},
        // Without path rules "**" is just "*", "/" included.
        GlobCase{"a**", kLabels, {"a", "a/b/c"}, {"b/a"}},
        // A label with a NUL in it is never cut short to a matching prefix.
        GlobCase{"main", kLabels, {}, {std::string("main\0x", 6)}},
        GlobCase{"ma*", kLabels, {}, {std::string("ma\0in", 5)}}));

INSTANTIATE_TEST_SUITE_P(
    Paths, GlobTable,
    testing::Values(
        GlobCase{"/home/u/Downloads/Velkora",
                 kPaths,
                 {"/home/u/Downloads/Velkora", "/HOME/u/downloads/velkora"},
                 {"/home/u/Downloads/Velkora/a.txt", "/home/u/Downloads"}},
        GlobCase{"/home/u/Downloads/Velkora/*",
                 kPaths,
                 {"/home/u/Downloads/Velkora/a.txt", "/home/u/Downloads/VELKORA/Report.TXT",
                  "/home/u/Downloads/Velkora/sub"},
                 {"/home/u/Downloads/Velkora", "/home/u/Downloads/Velkora/sub/a.txt",
                  "/home/u/Downloads/Velkora/.hidden", "/home/u/Downloads/Other/a.txt"}},
        GlobCase{"/d/*.txt", kPaths, {"/d/a.txt", "/d/A.TXT"}, {"/d/.txt", "/d/a/b.txt", "/d/a.md"}},
        GlobCase{"/d/.*", kPaths, {"/d/.hidden"}, {"/d/visible"}},
        // Only ASCII letters fold: "É" and "é" stay different.
        GlobCase{"/d/\xc3\x89t\xc3\xa9", kPaths, {"/d/\xc3\x89T\xc3\xa9"}, {"/d/\xc3\xa9t\xc3\xa9"}},
        GlobCase{"/d/**",
                 kPaths,
                 {"/d/a", "/d/a/b/c.txt", "/d/A/B"},
                 {"/d", "/e/a", "/d/.git/config", "/d/a/.env", "/d/.x"}},
        GlobCase{
            "/d/**/x.txt", kPaths, {"/d/x.txt", "/d/a/x.txt", "/d/a/b/x.txt"}, {"/d/a/y.txt", "/d/.a/x.txt"}},
        GlobCase{"/d/**/*.md", kPaths, {"/d/r.md", "/d/a/b/r.md"}, {"/d/a/b/r.txt", "/d/a/.r.md"}},
        // Inside a component "**" is an ordinary star.
        GlobCase{"/d/a**", kPaths, {"/d/a", "/d/abc"}, {"/d/a/b"}},
        // Many "**" against many components: every split tried one by one would not finish.
        GlobCase{repeat("**/", 24) + "x",
                 kPaths,
                 {repeat("a/", 24) + "x", "x", repeat("a/", 40) + "x"},
                 {repeat("a/", 24) + "y", repeat("a/", 40) + "y", repeat("a/", 23) + ".a/x"}},
        GlobCase{repeat("**/a/", 12) + "**",
                 kPaths,
                 {repeat("a/", 13)},
                 {repeat("a/", 11) + "a", repeat("b/", 30) + "a"}}));

TEST(Glob, CaseSensitivityIsAnOption) {
  EXPECT_FALSE(Glob("Main").matches("main"));
  EXPECT_TRUE(Glob("Main", {.case_sensitive = false}).matches("mAIN"));
  EXPECT_TRUE(Glob("M?in*", {.case_sensitive = false}).matches("main-window"));
}

TEST(Glob, LeadingDotIsLiteralOnlyWhenAsked) {
  EXPECT_TRUE(Glob("*").matches(".env"));
  EXPECT_FALSE(Glob("*", {.literal_leading_dot = true}).matches(".env"));
  EXPECT_TRUE(Glob(".*", {.literal_leading_dot = true}).matches(".env"));
}

}  // namespace
}  // namespace velkora::acl
