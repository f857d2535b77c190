// Cost of matching a page URL against the permission set's remote-origin patterns.
#include <benchmark/benchmark.h>

#include "platform/acl/url_pattern.hpp"

namespace {

constexpr const char* kPageUrl = "http://127.0.0.1:3000/app/page?x=1#y";

velkora::acl::UrlPattern remote_pattern(const char* text) {
  auto pattern = velkora::acl::compile_remote_pattern(text);
  if (!pattern) std::abort();
  return std::move(*pattern);
}

// The whole match from the page's URL text: parse, then compare every component.
void BM_RemotePatternTestUrlText(benchmark::State& state) {
  const auto pattern = remote_pattern("http://127.0.0.1:3000/*");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test(kPageUrl));
}
BENCHMARK(BM_RemotePatternTestUrlText);

// The match alone, with the caller's URL parsed once beforehand.
void BM_RemotePatternTestParsedUrl(benchmark::State& state) {
  const auto pattern = remote_pattern("http://127.0.0.1:3000");
  const auto url = velkora::acl::parse_url(kPageUrl).value();
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test(url));
}
BENCHMARK(BM_RemotePatternTestParsedUrl);

void BM_ParseUrl(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velkora::acl::parse_url(kPageUrl));
}
BENCHMARK(BM_ParseUrl);

// A pattern whose pathname needs the regular-expression engine, for comparison.
void BM_RegexpPatternTestUrlText(benchmark::State& state) {
  const auto pattern = remote_pattern("http://127.0.0.1:3000/:section/:page");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.test(kPageUrl));
}
BENCHMARK(BM_RegexpPatternTestUrlText);

void BM_CompileRemotePattern(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(velkora::acl::compile_remote_pattern("http://127.0.0.1:3000/*"));
}
BENCHMARK(BM_CompileRemotePattern);

}  // namespace

BENCHMARK_MAIN();
