// Verifying a 50 MB release artifact: our verifier (read, hash, two Ed25519 checks) for both
// signature forms, beside the minisign tool verifying the same file with the same key (its
// wall time includes starting the process, a few milliseconds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/plugins/updater_signature.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace velkora::plugins::updater;

constexpr std::size_t kArtifactBytes = 50 * 1000 * 1000;

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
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

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "velkora-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) fail("mkdtemp");
    dir = templ;
    artifact = dir / "artifact.tar.gz";
    {
      std::mt19937_64 rng(42);
      std::vector<std::uint64_t> block(kArtifactBytes / 8);
      for (auto& word : block) word = rng();
      std::ofstream(artifact, std::ios::binary)
          .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kArtifactBytes));
    }
    if (run({"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()}) != 0)
      fail("minisign -G");
    key = *parse_public_key(read_file(dir / "k.pub"));
    legacy = sign("-l", "legacy.minisig");
    prehashed = sign("", "prehashed.minisig");
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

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

  [[noreturn]] static void fail(const std::string& what) {
    std::cerr << "benchmark set-up failed: " << what << '\n';
    std::abort();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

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

BENCHMARK(BM_VerifyPrehashed50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyLegacy50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignCliPrehashed50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignCliLegacy50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
