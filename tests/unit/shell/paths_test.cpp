/*
 * Tests how base_directory turns names such as "config", "download" or "$APPDATA" into folders,
 * and how expand_base_variable rewrites the leading variable of a scope entry. Every test runs on
 * a PathsTest fixture whose HOME is a fresh temporary folder, with the XDG variables and TMPDIR
 * cleared and an application identifier set. A test then sets variables or writes a user-dirs.dirs
 * file and compares the string from resolve, where a failure reads "error: " followed by the
 * message. The last test passes an expanded pattern to acl::Glob to show that special characters
 * in a folder name are escaped.
 */
#include "platform/shell/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/acl/glob.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;

// Cleared before each test so that values in the runner's own environment cannot change the
// expected defaults; TMPDIR is among them because "temp" reads it.
constexpr const char* kXdgVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                         "XDG_STATE_HOME",  "XDG_BIN_HOME",  "XDG_RUNTIME_DIR",
                                         "TMPDIR"};

// A temporary home with no XDG variables set; the environment is restored afterwards.
class PathsTest : public ::testing::Test {
 protected:
  PathsTest() {
    // Every expected path is built from home(), so HOME must name the temporary folder; dir_ is
    // declared before env_ and is therefore already created here.
    env_.set("HOME", home().string());
    for (const char* name : kXdgVariables) env_.unset(name);
    // Appended to each app* folder, so "appconfig" becomes HOME/.config/org.example.velkora.
    context_.config.identifier = "org.example.velkora";
  }

  const fs::path& home() const { return dir_.path(); }
  // The folder is created first because ofstream does not create parents; the file is overwritten,
  // so each case sees only its own text, and the temporary stream is closed at the end of the
  // statement, before any later resolve reads it.
  void write_user_dirs(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << text;
  }
  // Folding success and failure into one string lets one EXPECT_EQ check both a folder and an
  // exact error message.
  std::string resolve(std::string_view name) {
    auto folder = base_directory(name, context_);
    return folder ? folder->string() : "error: " + folder.error();
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  AppContext context_;
};

// With nothing configured, each name falls back to a folder below HOME, the app* names add the
// identifier, user folders take English names because no user-dirs.dirs exists, "temp" is /tmp,
// and a "$" name in upper case resolves like its lower-case form.
TEST_F(PathsTest, DefaultsBelowTheHomeFolder) {
  const std::string h = home().string();
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"home", h},
      {"config", h + "/.config"},
      {"data", h + "/.local/share"},
      {"localdata", h + "/.local/share"},
      {"cache", h + "/.cache"},
      {"log", h + "/.local/state"},
      {"exe", h + "/.local/bin"},
      {"font", h + "/.local/share/fonts"},
      {"appconfig", h + "/.config/org.example.velkora"},
      {"appdata", h + "/.local/share/org.example.velkora"},
      {"applocaldata", h + "/.local/share/org.example.velkora"},
      {"appcache", h + "/.cache/org.example.velkora"},
      {"applog", h + "/.local/state/org.example.velkora"},
      {"audio", h + "/Music"},
      {"desktop", h + "/Desktop"},
      {"document", h + "/Documents"},
      {"download", h + "/Downloads"},
      {"picture", h + "/Pictures"},
      {"public", h + "/Public"},
      {"template", h + "/Templates"},
      {"video", h + "/Videos"},
      {"temp", "/tmp"},
      {"$DOWNLOAD", h + "/Downloads"},
      {"$APPDATA", h + "/.local/share/org.example.velkora"},
  };
  // Streaming the name labels which case failed without stopping the rest.
  for (const auto& [name, expected] : cases) EXPECT_EQ(resolve(name), expected) << name;
}

// Only absolute values are used: the relative XDG_CACHE_HOME and the empty XDG_BIN_HOME fall back
// to HOME defaults, while derived folders follow the base they come from, e.g. "font" becomes
// /x/data/fonts.
TEST_F(PathsTest, AbsoluteXdgVariablesWinRelativeOnesAreIgnored) {
  // Each set returns the ScopedEnv, which lets the calls chain.
  env_.set("XDG_CONFIG_HOME", "/x/config")
      .set("XDG_DATA_HOME", "/x/data")
      .set("XDG_CACHE_HOME", "relative/cache")
      .set("XDG_STATE_HOME", "/x/state")
      .set("XDG_BIN_HOME", "")
      .set("XDG_RUNTIME_DIR", "/run/user/4242")
      .set("TMPDIR", "/x/tmp");
  const std::string h = home().string();
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"config", "/x/config"},    {"appconfig", "/x/config/org.example.velkora"},
      {"data", "/x/data"},        {"font", "/x/data/fonts"},
      {"cache", h + "/.cache"},   {"appcache", h + "/.cache/org.example.velkora"},
      {"log", "/x/state"},        {"applog", "/x/state/org.example.velkora"},
      {"exe", h + "/.local/bin"}, {"runtime", "/run/user/4242"},
      {"temp", "/x/tmp"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(resolve(name), expected) << name;
}

// The cases fix the parser's rules: the value must be quoted and either absolute or start with
// $HOME/; a trailing slash is dropped, \" becomes a quote, comment lines, blank lines and spaces
// around = are skipped, and the last line wins. "$HOME/" alone, an unquoted, relative or
// unterminated value, and a longer key all fall back to HOME/Downloads.
TEST_F(PathsTest, UserDirectoriesComeFromTheUserDirsFile) {
  const std::string h = home().string();
  struct Case {
    const char* what;
    std::string file;
    std::string expected_download;
  };
  const std::vector<Case> cases = {
      {"home-relative", "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n", h + "/Telechargements"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/downloads/\"\n", "/srv/downloads"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", h + "/My \"Files\""},
      {"comment and blanks", "# XDG_DOWNLOAD_DIR=\"/nope\"\n\n  XDG_DOWNLOAD_DIR = \"$HOME/dl\"\n",
       h + "/dl"},
      {"later line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", h + "/b"},
      {"turned off (home itself)", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", h + "/Downloads"},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/raw\n", h + "/Downloads"},
      {"relative", "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", h + "/Downloads"},
      {"other variable prefix", "XDG_DOWNLOAD_DIRX=\"$HOME/x\"\n", h + "/Downloads"},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/x\n", h + "/Downloads"},
  };
  for (const Case& c : cases) {
    // Every case writes the file anew, and resolve reads it again each time.
    write_user_dirs(home() / ".config", c.file);
    EXPECT_EQ(resolve("download"), c.expected_download) << c.what;
  }
  // The file's keys differ from the names: MUSIC gives "audio" and PUBLICSHARE gives "public";
  // non-ASCII folder names pass through, and the missing VIDEOS key falls back to Videos.
  write_user_dirs(home() / ".config",
                  "XDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_PUBLICSHARE_DIR=\"$HOME/Öffentlich\"\n");
  EXPECT_EQ(resolve("audio"), h + "/Musik");
  EXPECT_EQ(resolve("public"), h + "/Öffentlich");
  EXPECT_EQ(resolve("video"), h + "/Videos");
}

// The file is looked for under XDG_CONFIG_HOME and not under HOME/.config, and is not cached: two
// writes give two different results.
TEST_F(PathsTest, UserDirsFileIsReadFromXdgConfigHomeEachTime) {
  const fs::path config = home() / "elsewhere";
  env_.set("XDG_CONFIG_HOME", config.string());
  write_user_dirs(home() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/ignored\"\n");
  EXPECT_EQ(resolve("download"), (home() / "Downloads").string());
  write_user_dirs(config, "XDG_DOWNLOAD_DIR=\"$HOME/first\"\n");
  EXPECT_EQ(resolve("download"), (home() / "first").string());
  write_user_dirs(config, "XDG_DOWNLOAD_DIR=\"$HOME/second\"\n");
  EXPECT_EQ(resolve("download"), (home() / "second").string());
}

// Names must match exactly and are case-sensitive, so "downloads", "Download", "$download" and ""
// are all unknown; an identifier that is empty, "." or ".." or holds a slash makes the app folders
// fail.
TEST_F(PathsTest, FoldersThatCannotBeDeterminedAreErrors) {
  EXPECT_EQ(resolve("runtime"), "error: cannot determine the runtime folder: XDG_RUNTIME_DIR is not set");
  EXPECT_EQ(resolve("app"), "error: app names the five application folders, not one folder");
  EXPECT_EQ(resolve("downloads"), "error: unknown base directory \"downloads\"");
  EXPECT_EQ(resolve("$download"), "error: unknown base directory \"$download\"");
  EXPECT_EQ(resolve("Download"), "error: unknown base directory \"Download\"");
  EXPECT_EQ(resolve(""), "error: unknown base directory \"\"");
  for (const char* bad : {"", ".", "..", "a/b"}) {
    context_.config.identifier = bad;
    EXPECT_TRUE(resolve("appdata").starts_with("error: cannot determine the application folder")) << bad;
    // Only the "error: " prefix is fixed for "applog"; its message is not compared.
    EXPECT_TRUE(resolve("applog").starts_with("error: ")) << bad;
  }
}

// Without HOME the account database supplies an absolute folder, and a relative HOME is passed
// over in favour of that same folder.
TEST_F(PathsTest, HomeFallsBackToTheAccountDatabase) {
  env_.unset("HOME");
  const std::string home_dir = resolve("home");
  ASSERT_FALSE(home_dir.starts_with("error")) << home_dir;
  EXPECT_TRUE(fs::path(home_dir).is_absolute());
  env_.set("HOME", "relative/home");
  EXPECT_EQ(resolve("home"), home_dir);
}

// The expected folder is Resources beside the folder holding the test binary, found through
// /proc/self/exe; both outcomes are accepted because it depends on where the binary runs.
TEST_F(PathsTest, ResourceFolderIsBesideTheExecutablesFolder) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path expected = exe.parent_path().parent_path() / "Resources";
  const std::string got = resolve("resource");
  if (fs::is_directory(expected))
    EXPECT_EQ(got, fs::canonical(expected).string());
  else
    EXPECT_TRUE(got.starts_with("error: resource folder not found")) << got;
}

// The leading $NAME is replaced by its folder and the rest, wildcards included, is kept; absolute
// entries pass through unchanged, relative ones fail, and errors from resolving the variable come
// back unchanged.
TEST_F(PathsTest, ExpandsTheLeadingVariableOfAScopeEntry) {
  const std::string h = home().string();
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"$DOWNLOAD/Velkora/*", h + "/Downloads/Velkora/*"},
      {"$DOWNLOAD", h + "/Downloads"},
      {"$APPCONFIG/**", h + "/.config/org.example.velkora/**"},
      {"/etc/*", "/etc/*"},
      {"relative/*", "error: scope entry \"relative/*\" is neither absolute nor a base directory"},
      {"$NOPE/x", "error: unknown base directory \"$NOPE\""},
      {"$RUNTIME/x", "error: cannot determine the runtime folder: XDG_RUNTIME_DIR is not set"},
  };
  for (const auto& [entry, expected] : cases) {
    auto got = expand_base_variable(entry, context_);
    EXPECT_EQ(got ? *got : "error: " + got.error(), expected) << entry;
  }
}

// A Downloads folder whose name holds wildcard characters must only ever match itself.
TEST_F(PathsTest, WildcardsInTheFolderNameStayLiteral) {
  // The brackets, * and ? in this name would act as a character class and wildcards unless the
  // expansion escapes them.
  write_user_dirs(home() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/dl[1]*?\"\n");
  auto pattern = expand_base_variable("$DOWNLOAD/*", context_);
  ASSERT_TRUE(pattern) << pattern.error();
  const acl::Glob glob(*pattern, {.literal_separator = true, .literal_leading_dot = true});
  const std::string h = home().string();
  // "dl1xy" would match if [1] were a class and *? were wildcards; "dl[1]ab" would match if only
  // the brackets were escaped.
  EXPECT_TRUE(glob.matches(h + "/dl[1]*?/file.txt"));
  EXPECT_FALSE(glob.matches(h + "/dl1xy/file.txt"));
  EXPECT_FALSE(glob.matches(h + "/dl[1]ab/file.txt"));
}

}  // namespace
}  // namespace velkora::shell
