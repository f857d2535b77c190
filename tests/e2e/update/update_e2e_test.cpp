// An update installed from a page and the restart that follows, with the application's shell in
// a bundle of its own and a release server on loopback: the restart must start the new version
// from the bundle's path, though the update deleted the running file with the old bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/plugins/updater.hpp"
#include "tests/integration/updater/release_kit.hpp"
#include "tests/support/display.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trust_test_ca.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using velkora::testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

namespace {

[[maybe_unused]] const auto* const kTrustedCa =
    ::testing::AddGlobalTestEnvironment(new velkora::testing::TrustTestCa);

// The new version: it says which it is, with the signal state it was started with.
const std::string kNewVersion =
    "#!/bin/sh\n"
    "echo 'version 1.1.0' > \"$VELKORA_TEST_REPORT.part\"\n"
    "grep -E '^Sig(Blk|Ign):' /proc/self/status >> \"$VELKORA_TEST_REPORT.part\"\n"
    "mv \"$VELKORA_TEST_REPORT.part\" \"$VELKORA_TEST_REPORT\"\n";

std::vector<ArchiveEntry> release(unsigned executable_mode) {
  return {{"Contents/", Kind::Dir, "", 0755},
          {"Contents/MacOS/", Kind::Dir, "", 0755},
          {"Contents/MacOS/velkora", Kind::File, kNewVersion, executable_mode},
          {"Contents/Resources/", Kind::Dir, "", 0755}};
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "keys");
    key_ = velkora::testing::make_signing_key(root() / "keys", "release");
    // The running version: the driver, in a bundle of its own.
    const fs::path contents = root() / "apps/Velkora.app/Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    std::error_code linked;
    fs::create_hard_link(VELKORA_UPDATE_DRIVER, contents / "MacOS/velkora", linked);
    if (linked) fs::copy_file(VELKORA_UPDATE_DRIVER, contents / "MacOS/velkora");
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path report() const { return root() / "report"; }

  void publish(const std::vector<ArchiveEntry>& entries) {
    const fs::path artifact = root() / "artifact.tar.gz";
    velkora::testing::write_archive(artifact, entries);
    const std::string signature =
        velkora::testing::sign_file(key_, artifact, velkora::testing::SignatureForm::Prehashed);
    releases_.route("/artifact.tar.gz", velkora::testing::read_file(artifact), "application/gzip");
    const json manifest = {{"version", "1.1.0"},
                           {"platforms",
                            {{velkora::plugins::updater_platform_key(),
                              {{"url", releases_.url("/artifact.tar.gz")},
                               {"signature", velkora::testing::base64(signature)}}}}}};
    releases_.route("/latest.json", manifest.dump(), "application/json");
  }

  // The running version, with `script` to run in its page.
  std::unique_ptr<velkora::testing::Subprocess> start(const std::string& script) {
    auto env = home_.environment(display_);
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    env["VELKORA_TEST_REPORT"] = report().string();
    env["TMPDIR"] = root().string();
    return std::make_unique<velkora::testing::Subprocess>(
        std::vector<std::string>{(root() / "apps/Velkora.app/Contents/MacOS/velkora").string(),
                                 releases_.url("/latest.json"), velkora::testing::base64(key_.public_text),
                                 script},
        env);
  }

  // The page's result: the driver's first line of output.
  static json result(velkora::testing::Subprocess& app) {
    if (!app.wait_for_out("\n", 120s)) return "no result";
    const std::string out = app.out();
    const std::string line = out.substr(0, out.find('\n'));
    json parsed = json::parse(line, nullptr, false);
    return parsed.is_discarded() ? json(line) : parsed;
  }

  velkora::testing::TempDir dir_;
  velkora::testing::VirtualDisplay display_;
  velkora::testing::IsolatedHome home_;
  velkora::testing::SigningKey key_;
  velkora::testing::HttpServer releases_{0, velkora::testing::Scheme::Https};
};

}  // namespace

TEST_F(UpdateE2E, RestartAfterTwoInstallsStartsTheNewVersionWithDefaultSignals) {
  publish(release(0755));
  // The second install needs the bundle found again after the first swapped it away.
  auto app = start(R"(
    const ipc = window.__VELKORA_IPC__;
    const first = await ipc.invoke('plugin:updater|download_and_install');
    const second = await ipc.invoke('plugin:updater|download_and_install');
    setTimeout(() => ipc.invoke('plugin:process|restart'), 0);
    return { first, second };
  )");
  EXPECT_EQ(result(*app), json({{"first", {{"version", "1.1.0"}}}, {"second", {{"version", "1.1.0"}}}}))
      << app->err();
  const auto status = app->wait(60s);
  ASSERT_TRUE(status) << "the old version did not end";
  EXPECT_EQ(velkora::testing::describe_status(status), "exit 0") << app->err();
  std::string text;
  for (int i = 0; i < 600 && (text = velkora::testing::read_file(report())).empty(); ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(text, "version 1.1.0\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n") << app->err();
}

TEST_F(UpdateE2E, ARestartThatCannotStartIsRefusedToThePageAndNothingQuits) {
  // A release whose executable cannot be run.
  publish(release(0644));
  auto app = start(R"(
    const ipc = window.__VELKORA_IPC__;
    const installed = await ipc.invoke('plugin:updater|download_and_install');
    let restart;
    try { restart = await ipc.invoke('plugin:process|restart'); } catch (e) { restart = 'refused: ' + e; }
    return { installed, restart, version: await ipc.invoke('plugin:app|version') };
  )");
  const json answer = result(*app);
  ASSERT_TRUE(answer.is_object()) << answer << app->err();
  EXPECT_EQ(answer["installed"], json({{"version", "1.1.0"}})) << answer;
  const std::string executable = (root() / "apps/Velkora.app/Contents/MacOS/velkora").string();
  EXPECT_EQ(answer["restart"], "refused: cannot restart: " + executable + ": Permission denied (os error 13)")
      << answer;
  EXPECT_EQ(answer["version"], "1.0.3") << answer;
  // Still running, and it quits as usual.
  EXPECT_FALSE(app->wait(0ms));
  app->signal(SIGTERM);
  EXPECT_EQ(velkora::testing::describe_status(app->wait(30s)), "exit 0") << app->err();
  EXPECT_FALSE(fs::exists(report()));
}
