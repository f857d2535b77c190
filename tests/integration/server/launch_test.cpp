/*
 * Integration tests drive launch_server_from against a throw-away TestBundle whose server is the
 * scripted fixture. They check what the launch leaves behind: the data folder's files, the
 * server's environment and signal state, and what happens to left-over servers and half-made
 * copies. Every launched server goes to a Reaper so that it is killed on every exit path,
 * including a failed assertion. quick() gives readiness waits a short deadline on the bundle's own
 * port. Some checks read /proc, so these tests rely on Linux.
 */
#include "src/server/launch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/util/home.hpp"
#include "platform/util/leftovers.hpp"
#include "src/server/database.hpp"
#include "src/server/environment.hpp"
#include "src/server/readiness.hpp"
#include "tests/integration/server/bundle.hpp"
#include "tests/support/subprocess.hpp"

using namespace velkora::server;
using namespace velkora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Kills what a test started, on every path.
struct Reaper {
  // Set only after a launch has succeeded, so the destructor never reaches into an error result;
  // null means there is nothing to kill.
  ServerProcessHandle* handle = nullptr;
  ~Reaper() {
    // A server whose exit has already been collected is left alone: its id and group may by then
    // belong to other processes.
    if (handle && !handle->exit_status()) {
      handle->kill();  // the server's whole group
      // Waiting for the id to disappear keeps a dying server from overlapping the next case on the
      // same bundle or port.
      wait_until_gone(handle->pid(), 5s);
    }
  }
};

// A 3 s deadline with 300 ms pauses between attempts, for tests that expect the fixture to be
// ready quickly.
WaitOptions quick(std::uint16_t port) {
  return {.port = port, .deadline = 3s, .pause = 300ms};
}

}  // namespace

TEST(Launch, FirstRunProvisionsTheDataFolderAndStartsTheServer) {
  TestBundle bundle("echo");
  // Both the launch and the wait must stay silent on success; the check is the empty string at the
  // end.
  testing::internal::CaptureStderr();
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_TRUE(launched) << launched.error().text;
  Reaper reaper{&launched->handle};
  EXPECT_EQ(wait_until_ready(launched->handle, launched->token, quick(bundle.port())), ServerStatus::Ready);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");

  struct stat st;
  ASSERT_EQ(::stat((bundle.resources() / "node").c_str(), &st), 0);
  // TestBundle copies node with mode 0644, so 0755 here shows that the launch set the execute bits
  // itself.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(bundle.data() / "local.db"), "template database");
  // The pid file holds just the decimal id, with no newline.
  EXPECT_EQ(read_file(bundle.data() / "server.pid"), std::to_string(launched->handle.pid()));
  EXPECT_THAT(launched->token, testing::MatchesRegex("[0-9a-f]{32}"));
  // The token lives only in the server's environment.
  for (const auto& entry : fs::recursive_directory_iterator(bundle.home())) {
    // Only regular files are read; the walk covers the data folder and everything else under the
    // bundle's HOME.
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(launched->token), std::string::npos);
    }
  }
}

TEST(Launch, SecondRunKeepsTheDatabaseEvenWhenTheTemplateChanged) {
  TestBundle bundle("echo");
  fs::create_directories(bundle.data());
  // A database is already present, so the launch must keep it rather than copy the changed
  // template over it.
  write_file(bundle.data() / "local.db", "user data");
  write_file(bundle.resources() / "standalone/template.db", "new template");
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_TRUE(launched) << launched.error().text;
  Reaper reaper{&launched->handle};
  EXPECT_EQ(read_file(bundle.data() / "local.db"), "user data");
}

TEST(Launch, DatabaseCopyCutShortLeavesNoDatabase) {
  // The copy runs into a 1 MiB file-size limit half-way through a 2 MiB template: the write
  // fails (SIGXFSZ ignored), or the process is killed in the middle of it (the default).
  struct Case {
    // Chooses SIGXFSZ's disposition in the child: default kills it at the limit, ignored turns the
    // limit into a failed write.
    bool killed;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    TestBundle bundle("echo");
    // 2 << 20 is 2 MiB against a 1 << 20 (1 MiB) limit, so the copy stops half-way.
    const std::string template_data(2 << 20, 'd');
    write_file(bundle.resources() / "standalone/template.db", template_data);
    // Runs inside EXPECT_EXIT's child process, so the size limit, the zero core limit and the
    // signal change never reach the test process itself.
    const auto copy_under_limit = [&] {
      const rlimit size{1 << 20, 1 << 20}, core{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &size);
      ::setrlimit(RLIMIT_CORE, &core);
      ::signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
      auto launched = launch_server_from(bundle.resources(), bundle.identifier());
      // Exit code 1 marks an unexpected success; on failure the error text is printed so that the
      // regex below can match it.
      if (launched) std::_Exit(1);
      std::fprintf(stderr, "%s\n", launched.error().text.c_str());
      std::_Exit(0);
    };
    if (c.killed)
      EXPECT_EXIT(copy_under_limit(), testing::KilledBySignal(SIGXFSZ), "");
    else
      EXPECT_EXIT(copy_under_limit(), testing::ExitedWithCode(0), "^File too large \\(os error 27\\)\n$");
    // Neither a database nor a pid file: a failed copy stops the launch before the server is
    // spawned.
    EXPECT_FALSE(fs::exists(bundle.data() / "local.db")) << c.killed;
    EXPECT_FALSE(fs::exists(bundle.data() / "server.pid")) << c.killed;
    if (!c.killed) {
      EXPECT_TRUE(fs::is_empty(bundle.data()));  // the failed copy's temporary file is gone
    } else {
      // The killed copy's temporary file is left; the next launch removes it.
      EXPECT_EQ(std::distance(fs::directory_iterator(bundle.data()), fs::directory_iterator()), 1);
    }

    // The next launch finds no database and copies the whole template.
    auto launched = launch_server_from(bundle.resources(), bundle.identifier());
    ASSERT_TRUE(launched) << launched.error().text;
    Reaper reaper{&launched->handle};
    const std::string copied = read_file(bundle.data() / "local.db");
    // The sizes are compared with EXPECT_EQ; EXPECT_TRUE for the contents keeps a mismatch from
    // printing two 2 MiB strings.
    EXPECT_EQ(copied.size(), template_data.size()) << c.killed;
    EXPECT_TRUE(copied == template_data) << c.killed;
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle.data())) names.insert(entry.path().filename());
    // Only the database and the pid file remain, so the killed copy's temporary file was removed
    // by this launch.
    EXPECT_EQ(names, (std::set<std::string>{"local.db", "server.pid"})) << c.killed;
  }
}

TEST(Launch, OnlyTemporaryCopiesNoLaunchIsWorkingOnAreRemoved) {
  TestBundle bundle("echo");
  fs::create_directories(bundle.data());
  write_file(bundle.data() / "local.db", "user data");
  // A dot, the database name and a six-character suffix: the shape of a copy's temporary file.
  const fs::path left = bundle.data() / ".local.db.Ab12Cd";
  write_file(left, "half a copy");
  // Not what a copy leaves: kept.
  const fs::path kept[] = {bundle.data() / ".local.db.kept-by-user", bundle.data() / "local.db.Ab12Cd",
                           bundle.data() / ".local.db.Xy34Zw/inside"};
  for (const auto& path : kept) write_file(path, "the user's");
  {
    // Another launch in the middle of its copy holds the folder.
    const velkora::util::FolderInUse copying(bundle.data());
    auto launched = launch_server_from(bundle.resources(), bundle.identifier());
    ASSERT_TRUE(launched) << launched.error().text;
    Reaper reaper{&launched->handle};
    EXPECT_TRUE(fs::exists(left));
  }
  // The hold was released when the block ended, so this launch may remove the leftover.
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_TRUE(launched) << launched.error().text;
  Reaper reaper{&launched->handle};
  EXPECT_FALSE(fs::exists(left));
  for (const auto& path : kept) EXPECT_EQ(read_file(path), "the user's") << path;
  EXPECT_EQ(read_file(bundle.data() / "local.db"), "user data");
}

// The application ignores SIGPIPE; a caller may hand it more ignored or blocked signals.
TEST(Launch, ServerStartsWithDefaultSignalDispositionsAndAnEmptyMask) {
  TestBundle bundle("echo");
  // A `node` that turns into a process that leaves its signals alone, to be looked at.
  write_file(bundle.resources() / "node", "#!/bin/sh\nexec sleep 30\n");
  // The constructor ignores SIGPIPE and SIGHUP and blocks SIGUSR1 and SIGTERM in this thread,
  // saving the old settings; the destructor puts them back.
  struct SignalState {
    struct sigaction pipe, hup;
    sigset_t mask;
    SignalState() {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, &pipe);
      ::sigaction(SIGHUP, &ignore, &hup);
      sigset_t block;
      sigemptyset(&block);
      sigaddset(&block, SIGUSR1);
      sigaddset(&block, SIGTERM);
      ::pthread_sigmask(SIG_BLOCK, &block, &mask);
    }
    ~SignalState() {
      ::sigaction(SIGPIPE, &pipe, nullptr);
      ::sigaction(SIGHUP, &hup, nullptr);
      ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    }
  };
  // The changed state lasts only across the launch and is restored before any assertion can end
  // the test early.
  std::optional<SignalState> changed{std::in_place};
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  changed.reset();
  ASSERT_TRUE(launched) << launched.error().text;
  Reaper reaper{&launched->handle};
  const std::string proc = "/proc/" + std::to_string(launched->handle.pid());
  // Up to 500 tries 10 ms apart (about 5 s) for the shell to become sleep, whose comm reads
  // "sleep".
  for (int i = 0; i < 500 && read_file(proc + "/comm") != "sleep\n"; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(read_file(proc + "/comm"), "sleep\n");
  const std::string status = read_file(proc + "/status");
  // All-zero masks show that the launch emptied the blocked set and reset every ignored signal to
  // its default.
  EXPECT_THAT(status, testing::HasSubstr("\nSigBlk:\t0000000000000000\n"));
  EXPECT_THAT(status, testing::HasSubstr("\nSigIgn:\t0000000000000000\n"));
}

TEST(Launch, ServerFolderThatCannotBeEnteredFailsTheSpawnWithItsError) {
  TestBundle bundle("echo");
  fs::create_directories(bundle.data());
  // With a database present no copy runs, so the only failure left is entering the removed server
  // folder at spawn.
  write_file(bundle.data() / "local.db", "user data");  // so that nothing else needs the folder
  fs::remove_all(bundle.resources() / "standalone");
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text, "No such file or directory (os error 2)");
  // The spawn failed, so no pid file was written.
  EXPECT_FALSE(fs::exists(bundle.data() / "server.pid"));
}

TEST(Launch, ServerGetsAClearedEnvironmentWithTheFixedEntriesThenTheFilesEntries) {
  TestBundle bundle("echo", free_port(), "");
  const fs::path dump = bundle.root() / "env.json";
  // CRLF endings, padding, a comment, spaces around '=', quotes, an export prefix and a second
  // '=': the checks below show the key and value trimmed, quotes kept, "export X" taken as a key,
  // and a split at the first '='.
  write_file(bundle.resources() / "standalone/qel-public.env",
             "PORT=" + std::to_string(bundle.port()) + "\r\nENV_DUMP=" + dump.string() +
                 "\r\n  # comment\r\nNODE_ENV = staging  \r\nQUOTED=\"x y\"\r\nexport X=1\r\nA=b=c\r\n");
  // Set only in the test process; clearing the environment must keep it from the server.
  bundle.env().set("VELKORA_TEST_SECRET", "must not leak");
  bundle.env().set("LANG", "C.UTF-8");
  // Set but empty, while LC_ALL is removed: an empty value is passed on, an absent one is not.
  bundle.env().set("TMPDIR", "");
  bundle.env().unset("LC_ALL");
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_TRUE(launched) << launched.error().text;
  Reaper reaper{&launched->handle};
  ASSERT_EQ(wait_until_ready(launched->handle, launched->token, quick(bundle.port())), ServerStatus::Ready);

  // The dump is read only after the server has answered as ready.
  const auto env = nlohmann::json::parse(read_file(dump));
  EXPECT_EQ(env["HOME"], bundle.home().string());
  EXPECT_EQ(env["TMPDIR"], "");  // set but empty: copied as empty
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_FALSE(env.contains("LC_ALL"));
  EXPECT_FALSE(env.contains("VELKORA_TEST_SECRET"));
  // PATH is fixed, whatever the test process has.
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(env["PORT"], std::to_string(bundle.port()));
  EXPECT_EQ(env["HOSTNAME"], "127.0.0.1");
  // The file's "NODE_ENV = staging  " arrives trimmed on both sides.
  EXPECT_EQ(env["NODE_ENV"], "staging");
  // The home folder's name holds a space: the URL keeps it as it is.
  EXPECT_EQ(env["LOCAL_DATABASE_URL"], "file:" + (bundle.data() / "local.db").string());
  EXPECT_EQ(env["VELKORA_LAUNCH_TOKEN"], launched->token);
  EXPECT_EQ(env["QUOTED"], "\"x y\"");
  EXPECT_EQ(env["export X"], "1");
  EXPECT_EQ(env["A"], "b=c");
}

TEST(Launch, EnvironmentFileThatIsNotUtf8ContributesNothing) {
  TestBundle bundle("echo");
  write_file(bundle.resources() / "standalone/qel-public.env", "GOOD=1\nBAD=\xff\n");
  // A one-line file does give one entry, so the empty result below comes from the 0xff byte and
  // not from the GOOD line.
  EXPECT_TRUE(velkora::server::parse_env_file("GOOD=1\n").size() == 1);
  // Nothing from the file, not even the valid line: the server falls back to port 3000, so
  // check through the file reader the launch uses rather than by starting a server there.
  EXPECT_TRUE(read_env_file(bundle.resources() / "standalone/qel-public.env").empty());
  // A missing file also reads as empty rather than as an error.
  EXPECT_TRUE(read_env_file(bundle.resources() / "standalone/missing.env").empty());
}

TEST(Launch, MissingNodeTakesTheEarlyFailureRoadAndKeepsThePidFile) {
  TestBundle bundle("echo");
  fs::remove(bundle.resources() / "node");
  fs::create_directories(bundle.data());
  // The missing node is found before the old server is dealt with, so the pid file keeps its
  // contents.
  write_file(bundle.data() / "server.pid", "999999");
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text, "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(bundle.data() / "server.pid"), "999999");
}

TEST(Launch, MissingTemplateOrUnusableDataFolderFailEarly) {
  {
    TestBundle bundle("echo");
    fs::remove(bundle.resources() / "standalone/template.db");
    auto launched = launch_server_from(bundle.resources(), bundle.identifier());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().text, "No such file or directory (os error 2)");
  }
  {
    TestBundle bundle("echo");
    // A file named Library stands where a folder must be created, giving ENOTDIR (os error 20);
    // only the suffix is checked.
    write_file(bundle.home() / "Library", "a file where a folder belongs");
    auto launched = launch_server_from(bundle.resources(), bundle.identifier());
    ASSERT_FALSE(launched);
    EXPECT_THAT(launched.error().text, testing::EndsWith("(os error 20)"));
  }
}

TEST(Launch, NulInAnEnvironmentEntryFailsTheSpawn) {
  TestBundle bundle("echo");
  std::string env = "PORT=" + std::to_string(bundle.port()) + "\nBAD=a";
  // The NUL sits inside BAD's value; the spawn rejects the entry with EINVAL (os error 22).
  env.push_back('\0');
  env += "b\n";
  write_file(bundle.resources() / "standalone/qel-public.env", env);
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().text, "Invalid argument (os error 22)");
}

TEST(Launch, LeftOverServerFromAnEarlierRunIsKilled) {
  TestBundle bundle("echo");
  // An earlier server of this bundle, still running (it never listens).
  Subprocess old({VELKORA_NODE_EXECUTABLE, bundle.script().string()},
                 std::map<std::string, std::string>{{"MODE", "never-listen"}, {"PORT", "0"}});
  // A process whose id was reused by another program must survive.
  Subprocess other({"sleep", "30"});
  fs::create_directories(bundle.data());
  // Give node a moment to be exec'd, so ps shows its command line.
  std::this_thread::sleep_for(200ms);

  // Leading space and trailing newline: the pid file is read with surrounding whitespace ignored.
  write_file(bundle.data() / "server.pid", " " + std::to_string(old.pid()) + "\n");
  auto launched = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_TRUE(launched) << launched.error().text;
  Reaper reaper{&launched->handle};
  const auto status = old.wait(3s);
  ASSERT_TRUE(status);
  // The old server has to end by SIGKILL within 3 s of the launch.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  // The first server is stopped before the second launch reuses the same bundle and port.
  launched->handle.kill();

  // This id belongs to sleep, which is not this bundle's server, so the launch must not kill it.
  write_file(bundle.data() / "server.pid", std::to_string(other.pid()));
  auto second = launch_server_from(bundle.resources(), bundle.identifier());
  ASSERT_TRUE(second);
  Reaper second_reaper{&second->handle};
  // A wait that times out after 300 ms means the process is still running.
  EXPECT_FALSE(other.wait(300ms));
  // The pid file now names the new server.
  EXPECT_EQ(read_file(bundle.data() / "server.pid"), std::to_string(second->handle.pid()));
}

TEST(Launch, LeftOverServerThatRenamedItselfIsKilledWhenItWorksInTheServerFolder) {
  struct Case {
    const char* name;
    bool in_server_folder;
    bool killed;
  } cases[] = {{"a renamed server of this bundle", true, true},
               {"a renamed process working elsewhere", false, false}};
  for (const auto& c : cases) {
    TestBundle bundle("echo");
    const fs::path folder = c.in_server_folder ? bundle.resources() / "standalone" : bundle.root();
    // The shell enters the chosen folder and then execs node; PROCESS_TITLE changes the command
    // line, so only the working folder still ties the process to this bundle.
    Subprocess old({"sh", "-c", "cd \"$1\" && exec \"$2\" \"$3\"", "sh", folder.string(),
                    VELKORA_NODE_EXECUTABLE, bundle.script().string()},
                   {{"MODE", "never-listen"}, {"PORT", "0"}, {"PROCESS_TITLE", "web-server (v15)"}});
    const std::string cmdline = "/proc/" + std::to_string(old.pid()) + "/cmdline";
    // Up to 1000 tries 10 ms apart for the new title to appear in /proc.
    for (int i = 0; i < 1000 && !read_file(cmdline).starts_with("web-server (v15)"); ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(read_file(cmdline).starts_with("web-server (v15)")) << c.name;
    fs::create_directories(bundle.data());
    write_file(bundle.data() / "server.pid", std::to_string(old.pid()));

    auto launched = launch_server_from(bundle.resources(), bundle.identifier());
    ASSERT_TRUE(launched) << launched.error().text;
    Reaper reaper{&launched->handle};
    if (c.killed) {
      const auto status = old.wait(3s);
      ASSERT_TRUE(status) << c.name;
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << c.name;
    } else {
      EXPECT_FALSE(old.wait(300ms)) << c.name;
    }
  }
}

TEST(Launch, EmptyHomeFallsBackToThePasswordDatabaseAndIsPassedOnEmpty) {
  TestBundle bundle("echo");
  const fs::path dump = bundle.root() / "env.json";
  write_file(bundle.resources() / "standalone/qel-public.env",
             "PORT=" + std::to_string(bundle.port()) + "\nENV_DUMP=" + dump.string() + "\n");
  // An empty HOME makes home_folder() fall back to the password database, so the data folder lands
  // in the real home.
  bundle.env().set("HOME", "");
  const auto home = velkora::util::home_folder();
  ASSERT_TRUE(home);
  EXPECT_FALSE(home->empty());
  // The process id in the identifier gives this run a data folder of its own inside the real home.
  const std::string identifier = "app.velkora.test-" + std::to_string(::getpid());
  auto launched = launch_server_from(bundle.resources(), identifier);
  ASSERT_TRUE(launched) << launched.error().text;
  Reaper reaper{&launched->handle};
  const fs::path data = data_folder(*home, identifier);
  EXPECT_TRUE(fs::exists(data / "local.db"));
  ASSERT_EQ(wait_until_ready(launched->handle, launched->token, quick(bundle.port())), ServerStatus::Ready);
  // The server still sees HOME as empty: the value is passed on as given, not replaced.
  EXPECT_EQ(nlohmann::json::parse(read_file(dump))["HOME"], "");
  fs::remove_all(data);
  // Leave the real home as it was: drop the parents too when this test made them (only
  // empty folders can be removed).
  std::error_code ec;
  // remove fails on a non-empty folder, and the error_code absorbs that, so parents holding other
  // content stay.
  fs::remove(data.parent_path(), ec);
  fs::remove(data.parent_path().parent_path(), ec);
}
