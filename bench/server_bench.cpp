// Micro-benchmarks of the launch helpers, and the readiness detection delay against a real
// node server that starts listening a chosen time after the spawn.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/server/error_page.hpp"
#include "src/server/launch.hpp"
#include "src/server/readiness.hpp"
#include "src/server/token.hpp"

namespace fs = std::filesystem;
using namespace velkora::server;

static void BM_error_page_url(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(error_page_url(2));
}
BENCHMARK(BM_error_page_url);

static void BM_random_hex64(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(random_hex64());
}
BENCHMARK(BM_random_hex64);

namespace {

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint16_t pick_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A bundle in a temporary folder whose server starts listening `delay_ms` after its spawn.
struct Bundle {
  fs::path root;
  explicit Bundle(int delay_ms, std::uint16_t port, const fs::path& log) {
    root = fs::temp_directory_path() /
           ("velkora-bench-" + std::to_string(::getpid()) + "-" + std::to_string(port));
    const fs::path standalone = root / "Resources/standalone";
    fs::create_directories(standalone);
    fs::copy_file(VELKORA_BUNDLE_DIR "/Contents/Resources/node", root / "Resources/node",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(VELKORA_SOURCE_DIR "/tests/fixtures/servers/health.js", standalone / "server.js",
                  fs::copy_options::overwrite_existing);
    std::ofstream(standalone / "template.db") << "db";
    std::ofstream(standalone / "qel-public.env")
        << "PORT=" << port << "\nMODE=echo\nLISTEN_DELAY_MS=" << delay_ms << "\nTIME_LOG=" << log.string()
        << "\n";
    ::setenv("HOME", (root / "home").c_str(), 1);
  }
  ~Bundle() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

// Manual time: from the server's first listen to Ready. Counter `request_to_ready_ms`: from
// the server accepting the successful health connection to Ready (its reply included).
static void BM_readiness_detection_delay(benchmark::State& state) {
  std::vector<double> delays, overheads;
  int delay_ms = 150;
  for (auto _ : state) {
    const std::uint16_t port = pick_port();
    const fs::path log = fs::temp_directory_path() / ("velkora-bench-log-" + std::to_string(port));
    fs::remove(log);
    Bundle bundle(delay_ms, port, log);
    delay_ms = (delay_ms + 137) % 700;  // spread the listen across the pause
    auto launched = launch_server_from(bundle.root / "Resources", "app.velkora.bench");
    if (!launched) {
      state.SkipWithError(launched.error().text.c_str());
      break;
    }
    const ServerStatus status = wait_until_ready(launched->handle, launched->token, {.port = port});
    const double ready = wall_ms();
    ::kill(launched->handle.pid(), SIGKILL);
    int st;
    ::waitpid(launched->handle.pid(), &st, 0);
    if (status != ServerStatus::Ready) {
      state.SkipWithError("server not ready");
      break;
    }
    std::ifstream in(log);
    std::string word;
    double value, listen = 0, last_request = 0;
    while (in >> word >> value) {
      if (word == "listen" && listen == 0) listen = value;
      if (word == "request") last_request = value;
    }
    fs::remove(log);
    // Without both times the delay would be measured from the epoch.
    if (listen == 0 || last_request == 0) {
      state.SkipWithError("the fixture server logged no listen or request time");
      break;
    }
    delays.push_back(ready - listen);
    overheads.push_back(ready - last_request);
    state.SetIterationTime((ready - listen) / 1000.0);
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["median_listen_to_ready_ms"] = median(delays);
  state.counters["median_request_to_ready_ms"] = median(overheads);
}
// What one cycle of the wait costs beyond its 300 ms pause while the server is still starting:
// a refused health attempt and the exit check of a running process.
static void BM_wait_cycle_while_starting(benchmark::State& state) {
  const std::uint16_t port = pick_port();
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ServerProcessHandle handle(child);
  for (auto _ : state) {
    benchmark::DoNotOptimize(health_attempt("0123456789abcdef0123456789abcdef", port));
    benchmark::DoNotOptimize(handle.poll());
  }
  ::kill(child, SIGKILL);
  int st;
  ::waitpid(child, &st, 0);
}
BENCHMARK(BM_wait_cycle_while_starting)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_readiness_detection_delay)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
