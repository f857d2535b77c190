// Building the built-in application context: everything is constant data, so a build should
// stay far below a millisecond.
#include <benchmark/benchmark.h>

#include "src/context/app_context.hpp"
#include "src/context/permissions.hpp"

namespace {

void BM_BuildAppContext(benchmark::State& state) {
  for (auto _ : state) {
    auto context = velkora::context::build_app_context();
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMicrosecond);

// The permission set's share of the build above.
void BM_BuildPermissionSet(benchmark::State& state) {
  for (auto _ : state) {
    auto permissions = velkora::context::build_permission_set();
    benchmark::DoNotOptimize(permissions);
  }
}
BENCHMARK(BM_BuildPermissionSet)->Unit(benchmark::kMicrosecond);

void BM_SplashPageLookup(benchmark::State& state) {
  const auto context = velkora::context::build_app_context();
  for (auto _ : state) {
    auto page = context.assets->get("/index.html");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_SplashPageLookup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
