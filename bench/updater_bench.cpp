// Verifying a 50 MB release artifact: our verifier (read, hash, two Ed25519 checks) for both
// signature forms, beside the minisign tool verifying the same file with the same key (its
// wall time includes starting the process, a few milliseconds). Then downloading it from a
// loopback https server, with and without progress reports to the page: run with
// --benchmark_repetitions=N --benchmark_enable_random_interleaving=true and compare the pairs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/plugins/updater.hpp"
#include "platform/plugins/updater_signature.hpp"
#include "platform/util/semver.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/test_ca.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velkora::plugins::updater;

// Counted in decimal megabytes and divisible by 8, so the block of 64-bit words below covers the
// artifact exactly, with no tail.
constexpr std::size_t kArtifactBytes = 50 * 1000 * 1000;

// Starts `argv[0]`, looked up in PATH, with this process's environment and its standard output
// sent to /dev/null. It waits until the child is reaped and returns its exit status, or -1 when
// the spawn fails or the child did not exit normally.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only descriptor 1 is redirected, so minisign's standard output stays out of the benchmark
  // report while its error output still shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One artifact, one key and both signatures, made once for all benchmarks.
struct Fixture {
  fs::path dir;
  fs::path artifact;
  PublicKey key;
  Signature legacy;
  Signature prehashed;

  // Builds everything in order: a temporary folder, the artifact written from a fixed seed, a
  // minisign key pair, then one signature of each form over that same artifact.
  Fixture() {
    std::string templ = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) fail("mkdtemp");
    dir = templ;
    artifact = dir / "artifact.tar.gz";
    {
      // A fixed seed writes the same 50 MB on every run, so results compare across runs.
      std::mt19937_64 rng(42);
      std::vector<std::uint64_t> block(kArtifactBytes / 8);
      for (auto& word : block) word = rng();
      std::ofstream(artifact, std::ios::binary)
          .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kArtifactBytes));
    }
    // `-W` makes a key without a password, so the signing calls below need no prompt.
    if (run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}) != 0)
      fail("minisign -G");
    // The verifier's own parser reads the key file minisign wrote, so our verifier and the CLI
    // check against the same key.
    key = *parse_public_key(read_file(dir / "k.pub"));
    legacy = sign("-l", "legacy.minisig");
    prehashed = sign("", "prehashed.minisig");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // `form` is an extra minisign flag: "-l" asks for the legacy signature, and an empty form leaves
  // minisign's default, the prehashed one. The signature is written to `dir / name` and parsed
  // back, aborting the run if either step fails.
  Signature sign(const std::string& form, const std::string& name) {
    std::vector<std::string> argv{
        "minisign",           "-S", "-s", (dir / "k.key").string(), "-m", artifact.string(), "-x",
        (dir / name).string()};
    if (!form.empty()) argv.push_back(form);
    if (run(argv) != 0) fail("minisign -S");
    auto sig = parse_signature(read_file(dir / name));
    if (!sig) fail(sig.error());
    return *sig;
  }

  // Aborts rather than throwing, so a set-up failure ends the whole run instead of one benchmark.
  [[noreturn]] static void fail(const std::string& what) {
    std::cerr << "benchmark set-up failed: " << what << '\n';
    std::abort();
  }
};

// Built on first use, so the 50 MB write and the minisign calls happen only when a benchmark that
// needs them runs; its destructor removes the folder at exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Each iteration reads and checks the whole file, and the bytes set after the loop make the report
// show throughput. For example, 10 iterations count as 500 000 000 bytes.
void verify(benchmark::State& state, const Signature& signature) {
  auto& f = fixture();
  for (auto _ : state) {
    auto ok = verify_file(f.key, signature, f.artifact);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactBytes));
}

void BM_VerifyPrehashed50MB(benchmark::State& state) {
  verify(state, fixture().prehashed);
}
void BM_VerifyLegacy50MB(benchmark::State& state) {
  verify(state, fixture().legacy);
}

// Same file, key and signature as `verify`, checked by `minisign -V -q`; each iteration also pays
// a process start.
void minisign_cli(benchmark::State& state, const std::string& sig) {
  auto& f = fixture();
  for (auto _ : state) {
    if (run({"minisign", "-V", "-q", "-p", (f.dir / "k.pub").string(), "-m", f.artifact.string(), "-x",
             (f.dir / sig).string()}) != 0)
      state.SkipWithError("minisign -V refused the file");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactBytes));
}

void BM_MinisignCliPrehashed50MB(benchmark::State& state) {
  minisign_cli(state, "prehashed.minisig");
}
void BM_MinisignCliLegacy50MB(benchmark::State& state) {
  minisign_cli(state, "legacy.minisig");
}

// A window whose page callbacks cost what the shell's do before the event loop takes them: the
// payload turned into text and handed over.
class CountingWindow : public velkora::shell::WindowCore {
 public:
  // Every method but `run_callback` answers success without doing anything, so the download's cost
  // is measured without a real web view.
  const std::string& label() const override { return label_; }
  std::expected<void, std::string> navigate(std::string) override { return {}; }
  std::expected<void, std::string> eval(std::string) override { return {}; }
  std::expected<void, std::string> with_webview(
      std::function<void(velkora::shell::NativeWebview*)>) override {
    return {};
  }
  std::expected<void, std::string> open(std::string) override { return {}; }
  std::uint64_t document() const override { return 1; }
  // Stands in for one progress report to the page: the payload is serialised as the shell would,
  // and the call is counted.
  void run_callback(std::uint64_t, std::uint64_t, nlohmann::json payload) override {
    std::string text = payload.dump();
    benchmark::DoNotOptimize(text);
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  // Only the total is read, after the download returns, so relaxed increments are enough.
  std::atomic<std::uint64_t> calls{0};

 private:
  std::string label_ = "main";
};

struct DownloadSetup {
  std::unique_ptr<velkora::testing::HttpServer> server;
  std::unique_ptr<velkora::shell::Plugin> plugin;
  std::shared_ptr<CountingWindow> window = std::make_shared<CountingWindow>();
  std::shared_ptr<velkora::shell::detail::AppInner> inner =
      std::make_shared<velkora::shell::detail::AppInner>();

  // An https server on port 0, so any free port, serves the artifact and a manifest whose entry
  // for this platform points at it with the prehashed signature in base64. The plugin is then set
  // up with that manifest as its only endpoint and the base64 of the public key file.
  DownloadSetup() {
    auto& f = fixture();
    const std::string signature = read_file(f.dir / "prehashed.minisig");
    server = std::make_unique<velkora::testing::HttpServer>(0, velkora::testing::Scheme::Https);
    server->route("/artifact", read_file(f.artifact), "application/octet-stream");
    server->route(
        "/latest.json",
        nlohmann::json{
            {"version", "2.0.0"},
            {"platforms",
             {{velkora::plugins::updater_platform_key(),
               {{"url", server->url("/artifact")}, {"signature", base64_encode(as_bytes(signature))}}}}}}
            .dump(),
        "application/json");
    // 1.0.0 is below the manifest's 2.0.0, so the plugin sees an update to download.
    inner->context.package_info.version = *velkora::util::Version::parse("1.0.0");
    velkora::shell::App app(inner);
    plugin = velkora::plugins::make_updater_plugin({});
    const nlohmann::json config = {{"endpoints", {server->url("/latest.json")}},
                                   {"pubkey", base64_encode(as_bytes(read_file(f.dir / "k.pub")))}};
    if (auto ok = plugin->initialize(app, config); !ok) Fixture::fail(ok.error());
  }

  // A view into `text`, valid only while that string lives; in the constructor the strings are
  // temporaries that outlive the full expression using the view.
  static std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
};

DownloadSetup& download_setup() {
  static DownloadSetup setup;
  return setup;
}

// The `download` command as a page calls it: manifest, artifact, signature check.
void download(benchmark::State& state, bool progress) {
  auto& setup = download_setup();
  // The window is shared by both download benchmarks and their repetitions, so reports are counted
  // from this run's starting value.
  const std::uint64_t calls_before = setup.window->calls.load();
  for (auto _ : state) {
    // A fresh invoke per iteration. `on_progress` carries a callback id only in the progress
    // variant.
    velkora::shell::Invoke invoke{
        .command = "plugin:updater|download",
        .args = progress ? nlohmann::json{{"on_progress", 1}} : nlohmann::json::object(),
        .window = velkora::shell::Window(setup.window),
        .document = 1,
        .app = velkora::shell::App(setup.inner),
    };
    bool ok = false;
    std::string error;
    // `ok` is read right after `invoke` returns, so an answer that has not arrived by then counts
    // as a failed download.
    invoke.respond = [&](velkora::shell::CommandResult result) {
      ok = result.has_value();
      if (!ok) error = result.error().dump();
    };
    setup.plugin->invoke("download", invoke);
    if (!ok) state.SkipWithError(("the download failed: " + error).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactBytes));
  // Average number of page callbacks per download, which shows how many progress reports the
  // progress variant adds.
  state.counters["reports"] =
      benchmark::Counter(static_cast<double>(setup.window->calls.load() - calls_before) /
                         static_cast<double>(state.iterations()));
}

void BM_Download50MB(benchmark::State& state) {
  download(state, false);
}
void BM_Download50MBWithProgress(benchmark::State& state) {
  download(state, true);
}

// Real time, because the server's work and minisign's child process run outside this thread, and
// its CPU time alone would miss them.
BENCHMARK(BM_Download50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download50MBWithProgress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyPrehashed50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyLegacy50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignCliPrehashed50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignCliLegacy50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the release server's test CA becomes the system's, as the updater
  // trusts nothing else.
  try {
    velkora::testing::trusted_test_ca();
  } catch (const std::exception& e) {
    std::cerr << "benchmark set-up failed: " << e.what() << '\n';
    return 1;
  }
  // `Initialize` strips the flags it knows, so anything left over is unknown and ends the run with
  // status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
