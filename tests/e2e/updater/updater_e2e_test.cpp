// An update started by a real page that then navigates away, in the application's window: the
// next page must hear nothing of it, and the update must still complete.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/integration/updater/release_kit.hpp"
#include "tests/support/display.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trust_test_ca.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using velkora::testing::ArchiveEntry;
using Kind = ArchiveEntry::Kind;

namespace {

// Registered during static initialization, so gtest sets this environment up before the fixture
// runs and owns the object from then on; the pointer is kept only so the call happens.
[[maybe_unused]] const auto* const kTrustedCa =
    ::testing::AddGlobalTestEnvironment(new velkora::testing::TrustTestCa);

// Starts the update and leaves at its first progress report, naming that report in the URL.
constexpr const char* kStartingPage = R"HTML(<!doctype html><body><script>
const ipc = window.__VELKORA_IPC__;
let left = false;
const id = ipc.callback((e) => {
  if (left || e.event !== "progress") return;
  left = true;
  location.href = "/next.html?first=" + encodeURIComponent(JSON.stringify(e));
});
ipc.invoke("plugin:updater|download_and_install", { on_progress: id })
  .catch((e) => fetch("/failed?error=" + encodeURIComponent(String(e))));
</script>)HTML";

// Collects every callback delivery that reaches this document, whatever id it names (the
// relay hands each to the page as a "velkora:callback" event), until the test says the update
// is done.
constexpr const char* kNextPage = R"HTML(<!doctype html><body><script>
const ipc = window.__VELKORA_IPC__;
const got = [];
window.addEventListener("velkora:callback", (e) => got.push(String(e.detail)), true);
const id = ipc.callback((e) => got.push(e));
(async () => {
  while ((await (await fetch("/status")).text()) !== "done")
    await new Promise((resolve) => setTimeout(resolve, 50));
  // One more trip through the application, behind anything it queued for this page before.
  await ipc.invoke("plugin:app|version").catch(() => null);
  await fetch("/done?id=" + id + "&got=" + encodeURIComponent(JSON.stringify(got)));
})();
</script>)HTML";

// Builds an installed bundle at version 1.0.3 and a signed 1.1.0 release served slowly over HTTPS,
// and serves the two pages and the /status switch from port 3000.
class UpdaterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path root = tmp_.path();
    fs::create_directories(root / "keys");
    // The public half of this key goes to the driver in base64, so the updater accepts only
    // artifacts signed with it.
    key_ = velkora::testing::make_signing_key(root / "keys", "release");
    bundle_ = root / "apps" / "Velkora.app";
    // version.txt is the file the test polls to see whether the bundle has been replaced.
    velkora::testing::write_file(bundle_ / "Contents/MacOS/velkora", "#!/bin/sh\necho old\n");
    velkora::testing::write_file(bundle_ / "Contents/Resources/version.txt", "1.0.3\n");

    // Random bytes barely compress, so the gzipped archive stays near 3 MiB; at 32 KiB per 20 ms
    // that is about 96 chunks, roughly 1.9 s.
    std::string noise(3 * 1024 * 1024, '\0');
    randombytes_buf(noise.data(), noise.size());
    const fs::path artifact = root / "artifact.tar.gz";
    velkora::testing::write_archive(artifact,
                                    {{"Contents/", Kind::Dir, "", 0755},
                                     {"Contents/MacOS/velkora", Kind::File, "#!/bin/sh\necho new\n", 0755},
                                     {"Contents/Resources/version.txt", Kind::File, "1.1.0\n", 0644},
                                     {"Contents/Resources/noise.bin", Kind::File, noise, 0644}});
    // The manifest carries this signature base64-encoded, and the driver's key verifies it.
    const std::string signature =
        velkora::testing::sign_file(key_, artifact, velkora::testing::SignatureForm::Prehashed);
    // About two seconds on the wire: the page leaves well before the end.
    releases_.route_paced("/artifact.tar.gz", velkora::testing::read_file(artifact), 32 * 1024, 20ms);
    // The same artifact is listed under both Linux platform keys, so the manifest serves an x86_64
    // or an aarch64 host alike.
    releases_.route("/latest.json",
                    json{{"version", "1.1.0"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", releases_.url("/artifact.tar.gz")},
                             {"signature", velkora::testing::base64(signature)}}},
                           {"linux-aarch64",
                            {{"url", releases_.url("/artifact.tar.gz")},
                             {"signature", velkora::testing::base64(signature)}}}}}}
                        .dump(),
                    "application/json");
    server_.route("/start.html", kStartingPage);
    server_.route("/next.html", kNextPage);
    // Starts as "running"; the next page keeps polling it until the test routes "done" here after
    // the bundle has changed.
    server_.route("/status", "running", "text/plain");
  }

  // Returns the whole file, trailing newline included, which is why comparisons use "1.1.0\n".
  std::string bundle_version() const {
    return velkora::testing::read_file(bundle_ / "Contents/Resources/version.txt");
  }

  velkora::testing::TempDir tmp_;
  velkora::testing::SigningKey key_;
  fs::path bundle_;
  velkora::testing::HttpServer server_{3000};  // the pages
  // Port 0 leaves the choice of port to the server; its addresses come from url().
  velkora::testing::HttpServer releases_{0, velkora::testing::Scheme::Https};
  velkora::testing::VirtualDisplay display_;
  velkora::testing::IsolatedHome home_;
};

TEST_F(UpdaterE2E, APageThatNavigatesAwayHearsNothingMoreAndTheUpdateCompletes) {
  auto env = home_.environment(display_);
  env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  // Arguments follow the driver's usage: page URL, bundle folder, manifest URL and base64 public
  // key.
  velkora::testing::Subprocess driver(
      {VELKORA_UPDATER_DRIVER, server_.url("/start.html"), bundle_.string(), releases_.url("/latest.json"),
       velkora::testing::base64(key_.public_text)},
      env);

  // The request target comes back, query included, or an empty string on timeout; its query
  // carries the first progress event.
  const std::string arrived = server_.wait_for_request("/next.html", 60s);
  ASSERT_FALSE(arrived.empty()) << "the page never left\n" << driver.err();
  // Everything after the first '=' is the value of `first`, percent-decoded before parsing.
  const json first = json::parse(velkora::testing::percent_decode(arrived.substr(arrived.find('=') + 1)));
  EXPECT_EQ(first["event"], "progress");
  // downloaded below total proves the page left while the download was still running.
  EXPECT_LT(first["downloaded"].get<std::uint64_t>(), first["total"].get<std::uint64_t>())
      << "the page left only after the download";

  // The update goes on without its page; the bundle is swapped in one rename, so it reads
  // either version.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (bundle_version() != "1.1.0\n" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(bundle_version(), "1.1.0\n") << driver.err();
  // Rerouting /status releases the next page's polling loop, which then reports what it collected
  // at /done.
  server_.route("/status", "done", "text/plain");

  const std::string done = server_.wait_for_request("/done", 30s);
  ASSERT_FALSE(done.empty()) << driver.err();
  // "&got=" is five characters, and got is the last parameter the page sends.
  const std::string got = done.substr(done.find("&got=") + 5);
  // An empty array means no callback delivery of any id reached the page that replaced the
  // starting one.
  EXPECT_EQ(json::parse(velkora::testing::percent_decode(got)), json::array());
  // With no wait, this only checks whether the starting page already reported a rejected invoke.
  EXPECT_TRUE(server_.wait_for_request("/failed", 0ms).empty());
  // The driver runs until signalled; it must then exit with status 0.
  driver.signal(SIGTERM);
  const auto status = driver.wait(30s);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << velkora::testing::describe_status(status) << "\n"
      << driver.err();
}

}  // namespace
