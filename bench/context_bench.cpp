// Building the built-in application context: everything is constant data, so a build should
// stay far below a millisecond.
#include <benchmark/benchmark.h>

#include "src/context/app_context.hpp"

namespace {

void BM_BuildAppContext(benchmark::State& state) {
  for (auto _ : state) {
    auto context = velkora::context::build_app_context();
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMicrosecond);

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
