// The file-system plugin's scope check of one path against the application's granted scope
// ("$DOWNLOAD/Velkora", "$DOWNLOAD/Velkora/*"), in a temporary home: the match of an already
// resolved path, the resolution (one lstat per component) with the match, and the plugin's
// `exists` command with and without the permission check before it. Neither pays the bridge's
// dispatch (message parsing, caller classification, hand-over): bench/bridge_roundtrip does.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/acl/check.hpp"
#include "platform/plugins/fs_scope.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/fake/fake_backend.hpp"
#include "src/context/permissions.hpp"

namespace {

using namespace velkora;
namespace stdfs = std::filesystem;

// A temporary home with Downloads/Velkora/report.txt, set as HOME for the whole run and removed
// at exit.
struct TempHome {
  TempHome() {
    std::string templ = (stdfs::temp_directory_path() / "velkora-bench-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    path = templ;
    stdfs::create_directories(path / "Downloads" / "Velkora");
    std::ofstream(path / "Downloads" / "Velkora" / "report.txt") << "r";
    ::setenv("HOME", templ.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~TempHome() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  stdfs::path path;
};

const stdfs::path& home() {
  static const TempHome temp;
  return temp.path;
}

const stdfs::path kInside = "Downloads/Velkora/report.txt";
const stdfs::path kOutside = "Downloads/Velkora/sub/report.txt";

plugins::fs::PathScope granted_scope(const acl::PermissionSet& set) {
  (void)home();
  shell::AppContext context;
  context.config.identifier = "org.example.velkora";
  auto scope = plugins::fs::PathScope::decode(set.command_scope.at(3), context);
  if (!scope) {
    std::cerr << scope.error() << '\n';
    std::abort();
  }
  return std::move(*scope);
}

void BM_ScopeMatchResolvedPath(benchmark::State& state, const stdfs::path& rel, bool expected) {
  const acl::PermissionSet set = context::build_permission_set();
  const auto scope = granted_scope(set);
  const std::string path = (home() / rel).string();
  if (scope.allows(path) != expected) return state.SkipWithError("unexpected answer");
  for (auto _ : state) benchmark::DoNotOptimize(scope.allows(path));
}
BENCHMARK_CAPTURE(BM_ScopeMatchResolvedPath, inside, kInside, true);
BENCHMARK_CAPTURE(BM_ScopeMatchResolvedPath, subfolder, kOutside, false);

void BM_ResolveAndMatch(benchmark::State& state) {
  const acl::PermissionSet set = context::build_permission_set();
  const auto scope = granted_scope(set);
  const stdfs::path path = home() / "Downloads/Velkora/../Velkora/./report.txt";
  for (auto _ : state) {
    auto resolved = plugins::fs::resolve_physical(path);
    benchmark::DoNotOptimize(resolved && scope.allows(resolved->string()));
  }
}
BENCHMARK(BM_ResolveAndMatch);

// `with_check`: the page-command check (lookup, labels, scope grants) runs on every call, as
// the bridge runs it before the plugin; otherwise once, before the loop.
void BM_ExistsCommand(benchmark::State& state, bool with_check) {
  (void)home();
  const acl::PermissionSet set = context::build_permission_set();
  shell::AppContext context;
  context.config.identifier = "org.example.velkora";
  auto fake = shell::fake::make_fake_app(std::move(context));
  auto plugin = plugins::make_fs_plugin();
  if (!plugin->initialize(fake.app, nullptr)) return state.SkipWithError("initialize failed");
  auto access = acl::check_command(set, "plugin:fs|exists", "main", "main", acl::LocalCaller{});
  if (!access) return state.SkipWithError("not allowed");
  shell::Invoke invoke{
      .command = "plugin:fs|exists",
      .args = {{"path", "Velkora/report.txt"}, {"base_dir", "download"}},
      .app = fake.app,
      .access = *access,
  };
  bool answer = false;
  invoke.respond = [&](shell::CommandResult result) { answer = result && *result == true; };
  for (auto _ : state) {
    if (with_check) {
      auto checked = acl::check_command(set, "plugin:fs|exists", "main", "main", acl::LocalCaller{});
      if (!checked) return state.SkipWithError("not allowed");
      invoke.access = std::move(*checked);
    }
    plugin->invoke("exists", invoke);
  }
  if (!answer) state.SkipWithError("exists did not answer true");
}
BENCHMARK_CAPTURE(BM_ExistsCommand, checked_once, false);
BENCHMARK_CAPTURE(BM_ExistsCommand, checked_each_call, true);

}  // namespace

BENCHMARK_MAIN();
