/*
 * Exercises the fs plugin's write_text_file, exists and mkdir commands against the application's
 * real permission set, along with the path resolver they rely on. Each fixture points HOME at a
 * temporary home holding a Downloads folder, clears the XDG directory variables, builds the
 * permission set and initialises the plugin on a fake app. call first asks acl::check_command for
 * the command's access as a local caller labelled main, then hands that access to the plugin
 * through a test invocation that counts answers. Outcomes are judged by error text and by
 * snapshots of the whole temporary tree taken before and after, so a refused call must leave every
 * file, folder and link as it was.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/acl/check.hpp"
#include "platform/plugins/fs_scope.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/fake/fake_backend.hpp"
#include "src/context/permissions.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::plugins {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = shell::CommandResult;

// Every scope refusal checked here contains this fragment. The rest of the message varies with the
// path.
constexpr std::string_view kRefused = "is not allowed by the file-system scope";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary. A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry below `root` with its kind and, for files, contents; links as their target text.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // recursive_directory_iterator does not follow directory links by default, so links leading out
  // of the tree are recorded but not walked.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(entry.path(), root).string();
    // Tested first because is_directory and the regular-file case follow links. A link must show
    // as its target text, so writing through it would show up as a change.
    if (entry.is_symlink())
      out[rel] = "link:" + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      out[rel] = "dir";
    else
      out[rel] = "file:" + read_file(entry.path());
  }
  return out;
}

// A temporary home with a Downloads folder, the application's real permission set, and the
// plugin initialised on a fake application.
class FsPluginTest : public ::testing::Test {
 protected:
  // Members are built first: dir_, then env_, set_, plugin_ and a default fake_. The body then
  // sets HOME and clears the XDG variables so home-based directories resolve inside the temporary
  // tree, creates Downloads, and replaces fake_ with one carrying the identifier before
  // initialising the plugin on it.
  FsPluginTest() {
    env_.set("HOME", home().string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      env_.unset(name);
    fs::create_directories(downloads());
    shell::AppContext context;
    context.config.identifier = "org.example.velkora";
    fake_ = shell::fake::make_fake_app(std::move(context));
    auto ok = plugin_->initialize(fake_.app, nullptr);
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(ok) << ok.error();
  }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path downloads() const { return home() / "Downloads"; }
  fs::path velkora() const { return downloads() / "Velkora"; }

  // If the permission set denies the command, the failure is recorded and the call still runs with
  // an empty access. WithoutAScopeNothingIsAdmitted shows that an empty access admits nothing.
  Answer call(std::string_view command, Json args) {
    const std::string key = "plugin:fs|" + std::string(command);
    auto access = acl::check_command(set_, key, "main", "main", acl::LocalCaller{});
    EXPECT_TRUE(access) << key;
    return call_with(command, std::move(args), access ? std::move(*access) : acl::CommandAccess{});
  }

  // Skips the permission check and uses the given access as it is. Every command must answer
  // exactly once. A missing answer becomes an error reading "no answer", so comparisons fail
  // visibly instead of reading an empty value.
  Answer call_with(std::string_view command, Json args, acl::CommandAccess access) {
    testing::TestInvoke call(fake_.app, "plugin:fs|" + std::string(command), std::move(args));
    plugin_->invoke(command, call.access(std::move(access)).invoke());
    EXPECT_EQ(call.answers(), 1);
    return call.answer().value_or(std::unexpected(Json("no answer")));
  }

  // Empty on success. A string error is returned as its text, and any other JSON error is dumped.
  static std::string error_of(const Answer& answer) {
    if (answer) return "";
    return answer.error().is_string() ? answer.error().get<std::string>() : answer.error().dump();
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  // The same permission set the application builds, so scopes come from its real grants, not from
  // test data.
  acl::PermissionSet set_ = context::build_permission_set();
  std::unique_ptr<shell::Plugin> plugin_ = make_fs_plugin();
  shell::fake::FakeApp fake_ = shell::fake::make_fake_app();
};

TEST(ResolvePhysical, FollowsEveryLinkTheSystemWouldEvenAfterAMissingPart) {
  testing::TempDir dir;
  // Canonical, so links in the temporary directory's own path cannot change the expected strings.
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "dir");
  fs::create_directories(root / "other");
  std::ofstream(root / "dir" / "file") << "x";
  fs::create_directory_symlink("dir", root / "link");
  fs::create_directory_symlink("../other", root / "dir" / "up");
  fs::create_symlink("loop", root / "loop");
  const std::string r = root.string();
  // Traces: "/a/b/../../link" climbs back out of the missing a and b to the root, then link turns
  // into dir. "/a/b/../link" is still below the missing a, so it stays as written.
  // "/dir/file/x/../.." goes from the missing x back up through file to dir.
  // "/missing/../dir/up/x" follows up to other and appends the missing x.
  const std::pair<std::string, std::string> cases[] = {
      {"/link/file", "/dir/file"},
      {"/missing/../link/file", "/dir/file"},
      {"/a/b/../../link", "/dir"},
      {"/a/b/../link", "/a/link"},  // still below a missing part: kept as written
      {"/dir/file/x/../..", "/dir"},
      {"/missing/../dir/up/x", "/other/x"},
      {"/link/../dir/./up/../dir/file", "/dir/file"},
      {"/dir/missing/../../link/missing/../up", "/other"},
  };
  for (const auto& [path, expected] : cases) {
    const auto resolved = plugins::fs::resolve_physical(r + path);
    ASSERT_TRUE(resolved) << path << ": " << resolved.error();
    EXPECT_EQ(resolved->string(), r + expected) << path;
  }
  // loop points to itself, so resolving it fails with the system's text for too many symbolic
  // links.
  const auto looped = plugins::fs::resolve_physical(r + "/missing/../loop/x");
  ASSERT_FALSE(looped);
  EXPECT_NE(looped.error().find("too many symbolic links"), std::string::npos) << looped.error();
}

TEST_F(FsPluginTest, WritesOnlyWhereTheGrantedScopeReaches) {
  fs::create_directories(velkora() / "sub");
  fs::create_directories(home() / "outside");
  std::ofstream(home() / "outside.txt") << "keep";
  fs::create_directory_symlink(home() / "outside", velkora() / "link");
  fs::create_symlink(home() / "outside.txt", velkora() / "file-link.txt");
  fs::create_symlink(home() / "created-through-link.txt", velkora() / "dangling.txt");
  fs::create_symlink("../../outside.txt", velkora() / "relative-link.txt");
  std::ofstream(velkora() / "real.txt") << "old";
  fs::create_symlink("real.txt", velkora() / "inner-link.txt");

  const std::string dl = downloads().string();
  struct Case {
    const char* what;
    Json args;
    std::string written;  // the file that must then hold the contents; empty: refused
  };
  // Only direct, non-dot files of Downloads/Velkora are writable, and a link is judged by where it
  // finally leads. For example, "sub/../././back.txt" lands at Velkora/back.txt, inner-link.txt
  // writes into real.txt, and a lower-case "downloads" is refused. The last three rows climb out
  // of missing folders or from below a file and land on a link that leads outside.
  const std::vector<Case> cases = {
      {"file directly inside", {{"path", dl + "/Velkora/report.txt"}}, "Velkora/report.txt"},
      {"relative to download", {{"path", "Velkora/rel.txt"}, {"base_dir", "download"}}, "Velkora/rel.txt"},
      {"relative to home", {{"path", "Downloads/Velkora/h.txt"}, {"base_dir", "home"}}, "Velkora/h.txt"},
      {"upper-case name", {{"path", dl + "/Velkora/REPORT.TXT"}}, "Velkora/REPORT.TXT"},
      {"dot and up inside", {{"path", dl + "/Velkora/sub/../././back.txt"}}, "Velkora/back.txt"},
      {"link inside to inside", {{"path", dl + "/Velkora/inner-link.txt"}}, "Velkora/real.txt"},
      {"subfolder entry", {{"path", dl + "/Velkora/sub/deep.txt"}}, ""},
      {"dot file", {{"path", dl + "/Velkora/.hidden"}}, ""},
      {"up out of Velkora", {{"path", dl + "/Velkora/../escape.txt"}}, ""},
      {"up twice", {{"path", "Velkora/sub/../../../escape.txt"}, {"base_dir", "download"}}, ""},
      {"Downloads itself", {{"path", dl + "/loose.txt"}}, ""},
      {"neighbour folder", {{"path", dl + "/Velkora2/x.txt"}}, ""},
      {"absolute elsewhere", {{"path", (home() / "elsewhere.txt").string()}}, ""},
      {"case-folded Downloads", {{"path", home().string() + "/downloads/Velkora/x.txt"}}, ""},
      {"through folder link", {{"path", dl + "/Velkora/link/x.txt"}}, ""},
      {"file link out", {{"path", dl + "/Velkora/file-link.txt"}}, ""},
      {"relative file link out", {{"path", dl + "/Velkora/relative-link.txt"}}, ""},
      {"dangling link out", {{"path", dl + "/Velkora/dangling.txt"}}, ""},
      {"up from a missing folder", {{"path", dl + "/Velkora/nothere/../fine.txt"}}, "Velkora/fine.txt"},
      {"up from a missing folder onto a link out",
       {{"path", dl + "/Velkora/nothere/../relative-link.txt"}},
       ""},
      {"up from two missing folders onto a link out",
       {{"path", dl + "/Velkora/a/b/../../file-link.txt"}},
       ""},
      {"up from below a file onto a link out", {{"path", dl + "/Velkora/real.txt/x/../../link/x.txt"}}, ""},
  };
  for (const Case& c : cases) {
    // A snapshot per case, so one case's refusal is checked against the state just before it,
    // after earlier cases have written their files.
    const auto before = snapshot(dir_.path());
    Json args = c.args;
    // The contents name the case, so a write that lands in the wrong file can be traced back to
    // its case.
    args["contents"] = std::string("text of ") + c.what;
    const Answer answer = call("write_text_file", args);
    if (!c.written.empty()) {
      ASSERT_TRUE(answer) << c.what << ": " << error_of(answer);
      // A successful write answers JSON null.
      EXPECT_EQ(*answer, Json()) << c.what;
      // For a link the contents must appear in the target, as with real.txt reached through
      // inner-link.txt.
      EXPECT_EQ(read_file(downloads() / c.written), args["contents"].get<std::string>()) << c.what;
    } else {
      EXPECT_NE(error_of(answer).find(kRefused), std::string::npos) << c.what << ": " << error_of(answer);
      EXPECT_EQ(snapshot(dir_.path()), before) << c.what << " changed something";
    }
  }
  EXPECT_EQ(read_file(home() / "outside.txt"), "keep");
  // The dangling link's target must never be created by writing through the link.
  EXPECT_FALSE(fs::exists(home() / "created-through-link.txt"));
}

TEST_F(FsPluginTest, BadArgumentsAreErrorsThatTouchNothing) {
  fs::create_directories(velkora());
  const std::string inside = (velkora() / "x.txt").string();
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"path", inside.substr(0, inside.size() - 4) + std::string("\0.txt", 5)}, {"contents", "a"}},
       "argument path contains a NUL byte"},
      {{{"path", "Velkora/x.txt"}, {"contents", "a"}}, "argument path is relative and no base_dir is given"},
      {{{"path", inside}, {"base_dir", "download"}, {"contents", "a"}},
       "argument path must be relative when base_dir is given"},
      {{{"path", "x.txt"}, {"base_dir", "downloads"}, {"contents", "a"}},
       "unknown base directory \"downloads\""},
      {{{"path", "x.txt"}, {"base_dir", 3}, {"contents", "a"}}, "argument base_dir must be a string"},
      {{{"path", inside}}, "argument contents must be a string"},
      {{{"path", inside}, {"contents", 12}}, "argument contents must be a string"},
      {{{"path", inside}, {"contents", "a"}, {"append", "yes"}}, "argument append must be a boolean"},
      {{{"path", 5}, {"contents", "a"}}, "argument path must be a string"},
      {{{"path", ""}, {"contents", "a"}}, "argument path is empty"},
  };
  for (const auto& [args, expected] : cases) {
    const auto before = snapshot(dir_.path());
    // Exact messages, so each argument error is told apart from a scope refusal.
    EXPECT_EQ(error_of(call("write_text_file", args)), expected) << args.dump();
    EXPECT_EQ(snapshot(dir_.path()), before) << args.dump();
  }
}

TEST_F(FsPluginTest, WriteModesCreateTruncateAndAppend) {
  fs::create_directories(velkora());
  const std::string file = (velkora() / "log.txt").string();
  // create false on a missing file fails with the system's "No such file" text and makes nothing.
  EXPECT_NE(error_of(call("write_text_file", {{"path", file}, {"contents", "x"}, {"create", false}}))
                .find("No such file"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(call("write_text_file", {{"path", file}, {"contents", "one\n"}}));
  ASSERT_TRUE(call("write_text_file", {{"path", file}, {"contents", "two\n"}, {"append", true}}));
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  // create false on an existing file still replaces its contents: the flag only stops a new file
  // from being made.
  ASSERT_TRUE(call("write_text_file", {{"path", file}, {"contents", "Ünïcode\n"}, {"create", false}}));
  EXPECT_EQ(read_file(file), "Ünïcode\n");
  ASSERT_TRUE(call("write_text_file", {{"path", file}, {"contents", ""}}));
  EXPECT_EQ(read_file(file), "");
  // A folder where the file should be, and a missing Velkora folder, are reported.
  fs::create_directory(velkora() / "folder");
  EXPECT_NE(error_of(call("write_text_file", {{"path", (velkora() / "folder").string()}, {"contents", "x"}})),
            "");
  // With the parent gone the write fails instead of recreating it. write_text_file does not make
  // folders.
  fs::remove_all(velkora());
  EXPECT_NE(error_of(call("write_text_file", {{"path", file}, {"contents", "x"}})).find("No such file"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(velkora()));
}

TEST_F(FsPluginTest, ReplacingAFileIsWholeOrNothing) {
  fs::create_directories(velkora());
  const fs::path file = velkora() / "notes.txt";
  const std::string old_contents = "the user's notes\n";
  // Lists the folder after each write, to catch temporary files left behind by the replace.
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(velkora())) names.push_back(entry.path().filename());
    return names;
  };

  // The new contents replace the old ones, and the file keeps its permission bits.
  std::ofstream(file) << old_contents;
  // 0640, a mode the replacement must carry over to the new file.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(call("write_text_file", {{"path", file.string()}, {"contents", "new"}}));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(entries(), std::vector<std::string>{"notes.txt"});
  // Restores the original text, which the limit test below must find whole afterwards.
  std::ofstream(file) << old_contents;

  // A write cut short by a file-size limit: reported (the signal ignored) or the process killed.
  const std::string big(2 << 20, 'n');
  for (const bool killed : {false, true}) {
    // Runs in the forked child of EXPECT_EXIT, so the limits and signal setting never reach the
    // test process. A core limit of 0 keeps the killed child from dumping core.
    const auto write_under_limit = [&] {
      const rlimit size{1 << 20, 1 << 20}, core{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &size);
      ::setrlimit(RLIMIT_CORE, &core);
      ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
      const Answer answer = call("write_text_file", {{"path", file.string()}, {"contents", big}});
      std::fprintf(stderr, "%s\n", error_of(answer).c_str());
      // _Exit skips destructors and exit handlers, so the child leaves the fixture's objects to
      // the parent. Exit code 0 means the command failed as required, and its error text on stderr
      // is matched by the parent.
      std::_Exit(answer ? 1 : 0);
    };
    if (killed)
      EXPECT_EXIT(write_under_limit(), ::testing::KilledBySignal(SIGXFSZ), "");
    else
      EXPECT_EXIT(write_under_limit(), ::testing::ExitedWithCode(0), "File too large");
    // In both cases the original file keeps its old contents, showing the new text goes to a
    // separate temporary file first.
    EXPECT_TRUE(read_file(file) == old_contents) << "the old contents are not whole; killed: " << killed;
    // The temporary file is gone after a failure the command saw; a killed one leaves it behind,
    // under a name the scope refuses.
    if (!killed) {
      EXPECT_EQ(entries(), std::vector<std::string>{"notes.txt"});
    }
    // A temporary file left by a killed write starts with a dot, which the scope's dot-file rule
    // refuses, so page code can neither see it nor write through it. It is removed before the next
    // round.
    for (const auto& name : entries()) {
      if (name == "notes.txt") continue;
      EXPECT_TRUE(name.starts_with(".velkora-write-")) << name;
      EXPECT_NE(error_of(call("exists", {{"path", (velkora() / name).string()}})).find(kRefused),
                std::string::npos);
      EXPECT_NE(error_of(call("write_text_file", {{"path", (velkora() / name).string()}, {"contents", "x"}}))
                    .find(kRefused),
                std::string::npos);
      fs::remove(velkora() / name);
    }
  }

  // What is no regular file is refused before anything is made.
  ASSERT_EQ(::mkfifo((velkora() / "pipe").c_str(), 0600), 0);
  fs::create_directory(velkora() / "folder");
  for (const char* name : {"pipe", "folder"}) {
    EXPECT_EQ(error_of(call("write_text_file", {{"path", (velkora() / name).string()}, {"contents", "x"}})),
              "cannot write " + (velkora() / name).string() + ": not a regular file");
  }
  // notes.txt, pipe and folder: the refused writes created no temporary file.
  EXPECT_EQ(entries().size(), 3u);
}

TEST_F(FsPluginTest, ExistsWithinTheScope) {
  const std::string dl = downloads().string();
  // The folder is missing but admitted, so the answer is false, not a refusal.
  EXPECT_EQ(call("exists", {{"path", dl + "/Velkora"}}), Answer(false));
  fs::create_directories(velkora() / "sub");
  std::ofstream(velkora() / "a.txt") << "a";
  fs::create_symlink(home() / "nowhere", velkora() / "dangling-in");
  fs::create_symlink("a.txt", velkora() / "to-a");
  // Case variants below Downloads, such as VELKORA and A.TXT, are admitted and simply not found. A
  // name below a file is refused by the scope, and std::unexpected(Json()) marks the rows where a
  // refusal is expected.
  const std::vector<std::pair<Json, Answer>> cases = {
      {{{"path", dl + "/Velkora"}}, true},
      {{{"path", dl + "/Velkora/"}}, true},
      {{{"path", "Velkora"}, {"base_dir", "download"}}, true},
      {{{"path", dl + "/VELKORA"}}, false},  // admitted; no such folder on this file system
      {{{"path", dl + "/Velkora/a.txt"}}, true},
      {{{"path", dl + "/Velkora/A.TXT"}}, false},
      {{{"path", dl + "/Velkora/to-a"}}, true},
      {{{"path", dl + "/Velkora/missing.txt"}}, false},
      {{{"path", dl + "/Velkora/sub"}}, true},
      {{{"path", dl + "/Velkora/nothere/../to-a"}}, true},
      {{{"path", dl + "/Velkora/nothere/../missing.txt"}}, false},
      {{{"path", dl + "/Velkora/a.txt/x"}},
       std::unexpected(Json())},  // a path below a file: refused, two levels down
  };
  for (const auto& [args, expected] : cases) {
    const Answer got = call("exists", args);
    if (expected)
      EXPECT_EQ(got, expected) << args.dump() << " " << error_of(got);
    else
      EXPECT_NE(error_of(got).find(kRefused), std::string::npos) << args.dump();
  }
  // Each path is refused: Downloads itself, an entry two levels down, a dot name, a dangling link
  // leading outside (even when reached by climbing out of missing folders), a neighbour reached by
  // "..", and the link's target itself.
  for (const std::string& path :
       {dl, dl + "/Velkora/sub/x", dl + "/Velkora/.git", dl + "/Velkora/dangling-in",
        dl + "/Velkora/nothere/../dangling-in", dl + "/Velkora/x/y/../../dangling-in",
        dl + "/Velkora/../Velkora2", (home() / "nowhere").string()}) {
    EXPECT_NE(error_of(call("exists", {{"path", path}})).find(kRefused), std::string::npos) << path;
  }
}

TEST_F(FsPluginTest, MakesTheFolderAndItsDirectSubfolders) {
  const std::string dl = downloads().string();
  ASSERT_TRUE(call("mkdir", {{"path", dl + "/Velkora"}}));
  EXPECT_TRUE(fs::is_directory(velkora()));
  // A plain mkdir of an existing folder reports the system's "File exists".
  EXPECT_NE(error_of(call("mkdir", {{"path", dl + "/Velkora"}})).find("File exists"), std::string::npos);
  // recursive accepts a folder that already exists.
  ASSERT_TRUE(call("mkdir", {{"path", dl + "/Velkora"}, {"recursive", true}}));
  ASSERT_TRUE(call("mkdir", {{"path", "Velkora/sub"}, {"base_dir", "download"}}));
  EXPECT_TRUE(fs::is_directory(velkora() / "sub"));
  ASSERT_TRUE(call("mkdir", {{"path", dl + "/VELKORA"}}));
  EXPECT_TRUE(fs::is_directory(downloads() / "VELKORA"));

  // Taken after the allowed folders were made, so only the refusals below are checked for side
  // effects.
  const auto before = snapshot(dir_.path());
  for (const std::string& path : {dl + "/Velkora/sub/deeper", dl + "/Velkora/.cache", dl + "/Other",
                                  dl + "/Velkora/../Other", (home() / "x").string()}) {
    EXPECT_NE(error_of(call("mkdir", {{"path", path}, {"recursive", true}})).find(kRefused),
              std::string::npos)
        << path;
  }
  EXPECT_EQ(snapshot(dir_.path()), before);
  // 1 is refused: recursive must be a JSON boolean, not a truthy number.
  EXPECT_EQ(error_of(call("mkdir", {{"path", dl + "/Velkora/x"}, {"recursive", 1}})),
            "argument recursive must be a boolean");
}

TEST_F(FsPluginTest, RecursiveMakesTheMissingParents) {
  fs::remove_all(downloads());
  // With Downloads removed, a plain mkdir fails with "No such file". A recursive one then creates
  // Downloads too, though Downloads itself is outside the exists scope.
  EXPECT_NE(error_of(call("mkdir", {{"path", "Velkora"}, {"base_dir", "download"}})).find("No such file"),
            std::string::npos);
  ASSERT_TRUE(call("mkdir", {{"path", "Velkora/made"}, {"base_dir", "download"}, {"recursive", true}}));
  EXPECT_TRUE(fs::is_directory(velkora() / "made"));
}

TEST_F(FsPluginTest, WithoutAScopeNothingIsAdmitted) {
  fs::create_directories(velkora());
  // An empty access carries no scope entries, so even the application folder is refused.
  EXPECT_NE(error_of(call_with("exists", {{"path", velkora().string()}}, {})).find(kRefused),
            std::string::npos);
}

TEST_F(FsPluginTest, DroppedFilesAndFoldersAreAdmitted) {
  const fs::path project = home() / "project";
  fs::create_directories(project / "src");
  std::ofstream(home() / "notes.txt") << "n";
  shell::WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(fake_.app.build_window(spec));
  spec.label = "no-drop";
  spec.drag_drop_handler = false;
  ASSERT_TRUE(fake_.app.build_window(spec));
  // Windows are kept in build order: index 0 is main and index 1 is no-drop.
  const auto& windows = fake_.backend->windows;

  // A drop on a window built without a drag-and-drop handler admits nothing.
  fake_.backend->drop(windows[1], {home() / "other"});
  EXPECT_NE(error_of(call("exists", {{"path", (home() / "other").string()}})).find(kRefused),
            std::string::npos);

  // A dropped folder admits everything below it, including files made later two levels down. A
  // dropped file admits only itself.
  fake_.backend->drop(windows[0], {project, home() / "notes.txt"});
  EXPECT_EQ(call("exists", {{"path", project.string()}}), Answer(true));
  ASSERT_TRUE(
      call("write_text_file", {{"path", (project / "src" / "deep.txt").string()}, {"contents", "d"}}));
  EXPECT_EQ(read_file(project / "src" / "deep.txt"), "d");
  ASSERT_TRUE(call("write_text_file", {{"path", (home() / "notes.txt").string()}, {"contents", "m"}}));
  EXPECT_EQ(read_file(home() / "notes.txt"), "m");
  // Each path is still refused: a name that merely extends the dropped file, a sibling whose name
  // extends the dropped folder, and a path that climbs out of the dropped folder.
  for (const fs::path& path : {home() / "notes.txt.bak", home() / "project2", project / ".." / "x"}) {
    EXPECT_NE(error_of(call("write_text_file", {{"path", path.string()}, {"contents", "x"}})).find(kRefused),
              std::string::npos)
        << path;
  }
}

// Commands of the file-system permissions that this build does not carry are as unknown as any
// other name, and touch nothing.
TEST_F(FsPluginTest, OtherCommandsAreNotFound) {
  // The empty access and the sensitive path are never reached: unknown names fail by exact text
  // before any scope is consulted.
  for (const char* name : {"read_text_file", "remove", "frobnicate"})
    EXPECT_EQ(error_of(call_with(name, {{"path", "/etc/passwd"}}, {})),
              "command " + std::string(name) + " not found in plugin fs");
}

}  // namespace
}  // namespace velkora::plugins
