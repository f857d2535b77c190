// The page-command check as the bridge runs it: the caller already classified (its URL parsed
// once), then key lookup, label globs and the URL-pattern match. Also the page URL's parse and
// classification, which the bridge does once per command, and the set's construction.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>

#include "platform/acl/check.hpp"
#include "platform/acl/glob.hpp"
#include "src/context/permissions.hpp"

namespace {

using namespace velkora;

acl::Caller caller_at(std::string_view url) {
  auto caller = acl::classify_caller(url, acl::kBuiltinScheme, acl::kBuiltinHost);
  if (!caller) {
    std::cerr << caller.error() << '\n';
    std::abort();
  }
  return *caller;
}

void check(benchmark::State& state, std::string_view key, std::string_view window, std::string_view url,
           bool expect_allowed) {
  const acl::PermissionSet set = context::build_permission_set();
  const acl::Caller caller = caller_at(url);
  if (acl::check_command(set, key, window, window, caller).has_value() != expect_allowed) {
    state.SkipWithError("unexpected check result");
    return;
  }
  for (auto _ : state) {
    auto result = acl::check_command(set, key, window, window, caller);
    benchmark::DoNotOptimize(result);
  }
}

void BM_CheckServerPageAllowed(benchmark::State& state) {
  check(state, "plugin:window|center", "main", "http://127.0.0.1:3000/orders/12?tab=notes#top", true);
}
BENCHMARK(BM_CheckServerPageAllowed);

void BM_CheckServerPageScoped(benchmark::State& state) {
  check(state, "plugin:fs|write_text_file", "main", "http://127.0.0.1:3000/export", true);
}
BENCHMARK(BM_CheckServerPageScoped);

void BM_CheckBuiltinPageAllowed(benchmark::State& state) {
  check(state, "plugin:fs|mkdir", "login", "velkora://localhost/", true);
}
BENCHMARK(BM_CheckBuiltinPageAllowed);

void BM_CheckForeignPageRefused(benchmark::State& state) {
  check(state, "clear_sign_in_cookies", "main", "https://signin.example-idp.test/login?state=x", false);
}
BENCHMARK(BM_CheckForeignPageRefused);

// A key no command has: refused at the lookup, before any label or origin is looked at.
void BM_CheckUnknownKeyRefused(benchmark::State& state) {
  constexpr std::string_view kUnknown = "plugin:opener|no_such_command";
  const acl::PermissionSet set = context::build_permission_set();
  if (set.allowed_commands.contains(kUnknown) || set.denied_commands.contains(kUnknown)) {
    state.SkipWithError("the key is known to the permission set");
    return;
  }
  check(state, kUnknown, "main", "http://127.0.0.1:3000/", false);
}
BENCHMARK(BM_CheckUnknownKeyRefused);

void BM_ClassifyCaller(benchmark::State& state) {
  for (auto _ : state) {
    auto caller = acl::classify_caller("http://127.0.0.1:3000/orders/12?tab=notes#top", acl::kBuiltinScheme,
                                       acl::kBuiltinHost);
    benchmark::DoNotOptimize(caller);
  }
}
BENCHMARK(BM_ClassifyCaller);

// A path glob with one "**" per component against a path of as many components that it does
// not match: the match is decided over components x parts pairs, never over every split.
void BM_GlobManyDoubleStars(benchmark::State& state) {
  const auto parts = static_cast<int>(state.range(0));
  std::string pattern, path;
  for (int i = 0; i < parts; ++i) {
    pattern += "**/";
    path += "a/";
  }
  pattern += "x";
  path += "y";
  const acl::Glob glob(pattern,
                       {.case_sensitive = false, .literal_separator = true, .literal_leading_dot = true});
  for (auto _ : state) {
    if (glob.matches(path)) state.SkipWithError("unexpected match");
  }
  state.SetComplexityN(parts);
}
BENCHMARK(BM_GlobManyDoubleStars)
    ->RangeMultiplier(2)
    ->Range(4, 64)
    ->Complexity()
    ->Unit(benchmark::kMicrosecond);

void BM_BuildPermissionSet(benchmark::State& state) {
  for (auto _ : state) {
    acl::PermissionSet set = context::build_permission_set();
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_BuildPermissionSet)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
