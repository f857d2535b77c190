// Building the fifteen permission manifests: the largest share of the built-in context's constant data.
#include <benchmark/benchmark.h>

#include "src/context/manifests.hpp"

namespace {

void BM_BuildManifests(benchmark::State& state) {
  for (auto _ : state) {
    auto manifests = velkora::context::build_manifests();
    benchmark::DoNotOptimize(manifests);
  }
}
BENCHMARK(BM_BuildManifests)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
