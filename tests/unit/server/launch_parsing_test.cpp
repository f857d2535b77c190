/*
 * Exercises the small parsers and helpers used while launching the embedded server: the random hex
 * token, the pid file reader, the env file reader, the stale-process check and the data folder
 * path. Each test feeds literal text and compares it with the exact result, so the tables also
 * spell out the accepted grammar.
 */
#include <gtest/gtest.h>

#include <set>

#include "src/server/database.hpp"
#include "src/server/environment.hpp"
#include "src/server/pid_file.hpp"
#include "src/server/token.hpp"

using namespace velkora::server;

TEST(RandomHex64, IsSixteenLowerHexDigitsAndNeverRepeats) {
  std::set<std::string> seen;
  // Among 2000 draws of 64-bit values, a duplicate would point to a source that is not random.
  for (int i = 0; i < 2000; ++i) {
    const std::string value = random_hex64();
    ASSERT_EQ(value.size(), 16u) << value;
    ASSERT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
    seen.insert(value);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// Surrounding whitespace, including U+00A0 and U+3000, is trimmed, and one leading '+' is allowed;
// a minus sign, a second '+', inner spaces, a hex prefix, values above 4294967295 (the uint32
// maximum) and non-ASCII digits are refused.
TEST(PidFile, ParsesExactlyTheAcceptedForms) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {" 4242\n", 4242},
      {"+4242", 4242},
      {"\t\r\n4242 \u00a0\u3000", 4242},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"-4242", std::nullopt},
      {"4242a", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"4294967296", std::nullopt},
      {"42 42", std::nullopt},
      {"0x10", std::nullopt},
      {"\u0664\u0662", std::nullopt},  // Arabic-Indic digits are not decimal digits here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_file(c.text), c.pid) << '"' << c.text << '"';
}

TEST(EnvFile, FollowsTheLineRules) {
  const std::string text =
      "  # indented comment\r\n"
      "\r\n"
      "NAME = some text  \r\n"
      "QUOTED=\"a b\"\r\n"
      "export X=1\r\n"
      "justaword\r\n"
      "A=b=c\r\n"
      "=v\r\n"
      "EMPTY=\r\n"
      "MID=carriage\rreturn\r\n"
      "HASH=a#b\r\n"
      "\u00a0NB\u00a0=\u2003x\u2003\n"
      "LAST=no newline";
  // Each line splits at its first '=', with name and value trimmed of spaces, Unicode ones
  // included. Comment lines and lines without '=' are dropped, quotes and the "export " prefix
  // stay as text, a lone '\r' inside a value survives, and a '#' inside a value is not a comment.
  const EnvEntries expected = {
      {"NAME", "some text"},
      {"QUOTED", "\"a b\""},
      {"export X", "1"},
      {"A", "b=c"},
      {"", "v"},
      {"EMPTY", ""},
      {"MID", "carriage\rreturn"},
      {"HASH", "a#b"},
      {"NB", "x"},
      {"LAST", "no newline"},
  };
  EXPECT_EQ(parse_env_file(text), expected);
  // Empty text yields no entries, and a single line with its newline yields one.
  EXPECT_TRUE(parse_env_file("").empty());
  EXPECT_EQ(parse_env_file("A=1\n"), (EnvEntries{{"A", "1"}}));
}

TEST(StaleServer, NeedsTheWholeScriptPathCaseSensitive) {
  const std::filesystem::path script = "/Apps/Velkora.app/Contents/Resources/standalone/server.js";
  // The whole script path must appear with its exact case; another folder, or a lower-cased copy,
  // does not match.
  EXPECT_TRUE(is_stale_server(script,
                              "/Apps/Velkora.app/Contents/Resources/node "
                              "/Apps/Velkora.app/Contents/Resources/standalone/server.js\n"));
  EXPECT_FALSE(is_stale_server(script, "node /Other/Velkora.app/Contents/Resources/standalone/server.js\n"));
  EXPECT_FALSE(is_stale_server(script, "/apps/velkora.app/contents/resources/standalone/server.js\n"));
  EXPECT_FALSE(is_stale_server(script, "sleep 30\n"));
  EXPECT_FALSE(is_stale_server(script, ""));
  // Bytes that are not UTF-8 around the path still let it be found.
  EXPECT_TRUE(is_stale_server(script, "\xff\xfe /Apps/Velkora.app/Contents/Resources/standalone/server.js"));
}

TEST(DataFolder, IsNamedAfterTheIdentifierUnderApplicationSupport) {
  EXPECT_EQ(data_folder("/home/a b", "app.example.one"),
            std::filesystem::path("/home/a b/Library/Application Support/app.example.one"));
  // A trailing slash on the home folder gives the same path.
  EXPECT_EQ(data_folder("/home/x/", "id"), std::filesystem::path("/home/x/Library/Application Support/id"));
}
