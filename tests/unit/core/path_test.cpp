/*
 * Checks the path commands a page reaches under the "path|" prefix, each call sending JSON
 * arguments through a Caller: page.ok returns the answer and page.error returns the error text.
 * The first test compares basename, dirname, extname, is_absolute, normalize, join and resolve
 * against a table of POSIX-style results. The second sends arguments of the wrong shape and looks
 * for the offending field in the message. The third points HOME at a temporary folder, compares
 * resolve_directory with shell::base_directory built from the same context, and puts HOME back
 * afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/shell/paths.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/core/caller.hpp"

using namespace velkora;
using velkora::testing::Caller;
using Json = nlohmann::json;

TEST(PathCommands, AnswerAsPosixPathModulesDo) {
  Caller page;
  struct Case {
    const char* command;
    Json args;
    Json expected;
  };
  // Some rows show rules that are easy to miss. A relative normalize keeps a ".." that climbs
  // above its start ("a/../../b" gives "../b"), while "/../.." stays at "/". join skips empty
  // segments and treats a later "/b" as an ordinary segment ("a", "/b" gives "a/b"). resolve
  // starts again from the last absolute segment ("/a/b", "../c", "/x", "y" gives "/x/y").
  const Case cases[] = {
      {"basename", {{"path", "/a/b/file.tar.gz"}}, "file.tar.gz"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", "/"}}, ""},
      {"basename", {{"path", "file.txt"}, {"ext", ".txt"}}, "file"},
      {"basename", {{"path", ".txt"}, {"ext", ".txt"}}, ".txt"},  // the whole name is no extension
      {"basename", {{"path", "file.txt"}, {"ext", ".md"}}, "file.txt"},
      {"dirname", {{"path", "/a/b/c"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/c/"}}, "/a/b"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "/"}}, "/"},
      {"dirname", {{"path", "a"}}, "."},
      {"dirname", {{"path", "a//b"}}, "a"},
      {"extname", {{"path", "/a/file.tar.gz"}}, ".gz"},
      {"extname", {{"path", "/a/.bashrc"}}, ""},
      {"extname", {{"path", "file."}}, "."},
      {"extname", {{"path", "/a.d/file"}}, ""},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", {{"path", "x/y"}}, false},
      {"is_absolute", {{"path", ""}}, false},
      {"normalize", {{"path", "/a/./b/../c//d/"}}, "/a/c/d/"},
      {"normalize", {{"path", "/../.."}}, "/"},
      {"normalize", {{"path", "a/../../b"}}, "../b"},
      {"normalize", {{"path", ""}}, "."},
      {"normalize", {{"path", "./"}}, "."},
      {"join", {{"paths", {"/a", "b", "../c", "", "d.txt"}}}, "/a/c/d.txt"},
      {"join", {{"paths", {"a", "/b"}}}, "a/b"},
      {"join", {{"paths", Json::array()}}, "."},
      {"resolve", {{"paths", {"/a/b", "../c", "/x", "y"}}}, "/x/y"},
      {"resolve", {{"paths", {"/a/b/", "./c/"}}}, "/a/b/c"},
      {"resolve", {{"paths", {"/"}}}, "/"},
  };
  // The command and its dumped arguments are streamed after each check, so a failure names its row
  // and not just the two values.
  for (const auto& c : cases)
    EXPECT_EQ(page.ok(std::string("path|") + c.command, c.args), c.expected)
        << c.command << " " << c.args.dump();

  // Relative paths resolve from the process's working folder.
  EXPECT_EQ(page.ok("path|resolve", {{"paths", {"x", "../y"}}}),
            (std::filesystem::current_path() / "y").string());
}

// Every refusal names the field in backticks: a missing or non-string path, a paths that is a
// string or holds a number, or a non-string ext. A misspelt command such as dirnames answers "not
// found" instead.
TEST(PathCommands, RefuseArgumentsOfTheWrongShape) {
  Caller page;
  EXPECT_THAT(page.error("path|basename", Json::object()), ::testing::HasSubstr("`path`"));
  EXPECT_THAT(page.error("path|dirname", {{"path", 3}}), ::testing::HasSubstr("`path`"));
  EXPECT_THAT(page.error("path|join", {{"paths", "a/b"}}), ::testing::HasSubstr("`paths`"));
  EXPECT_THAT(page.error("path|resolve", {{"paths", {"a", 1}}}), ::testing::HasSubstr("`paths`"));
  EXPECT_THAT(page.error("path|basename", {{"path", "a"}, {"ext", 1}}), ::testing::HasSubstr("`ext`"));
  EXPECT_THAT(page.error("path|dirnames", {{"path", "a"}}), ::testing::HasSubstr("not found"));
}

TEST(PathCommands, ResolveDirectoryUsesTheShellsBaseDirectories) {
  velkora::testing::TempDir home;
  const char* old_home = getenv("HOME");
  // The old value is copied into a std::string, because the pointer getenv returned may no longer
  // be valid once setenv changes HOME.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  shell::AppContext context;
  // The identifier goes into the context the Caller is built from, and base_directory later reads
  // that same context back through page.app().context().
  context.config.identifier = "app.velkora.test";
  Caller page("main", std::move(context));

  // appData is also accepted by the command, but base_directory is only asked with the lower-case
  // name, so both spellings must map to one folder.
  for (const char* name : {"home", "download", "appdata", "appData"}) {
    const auto base =
        shell::base_directory(std::string(name) == "appData" ? "appdata" : name, page.app().context());
    ASSERT_TRUE(base.has_value()) << name;
    EXPECT_EQ(page.ok("path|resolve_directory", {{"directory", name}}), base->string()) << name;
    // The extra path is normalized before it is joined, so "sub/./dir/../file.txt" ends as
    // "sub/file.txt" under the base folder.
    EXPECT_EQ(page.ok("path|resolve_directory", {{"directory", name}, {"path", "sub/./dir/../file.txt"}}),
              (*base / "sub/file.txt").string())
        << name;
  }
  // An unknown directory name is echoed back in the error.
  EXPECT_THAT(page.error("path|resolve_directory", {{"directory", "nowhere"}}),
              ::testing::HasSubstr("nowhere"));
  EXPECT_THAT(page.error("path|resolve_directory", Json::object()), ::testing::HasSubstr("`directory`"));
  EXPECT_THAT(page.error("path|resolve_directory", {{"directory", "home"}, {"path", 5}}),
              ::testing::HasSubstr("`path`"));

  // HOME is restored, or removed if it was unset at the start, so later tests in the process see
  // the environment they started with.
  if (old_home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
}
