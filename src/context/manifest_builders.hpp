#pragma once
// Pieces shared by the manifest_*.cpp files that fill the manifest table.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl/permission_set.hpp"

namespace velkora::context::detail {

using Manifests = std::map<std::string, acl::PermissionManifest>;

// Every key of the table is written once; a second write would silently drop a record, so it is a
// broken invariant of the data and ends the process. Keys mostly arrive in order, hence the hint.
template <typename Value>
void insert_once(std::map<std::string, Value>& map, std::string key, Value value) {
  const std::size_t before = map.size();
  auto it = map.emplace_hint(map.end(), std::move(key), std::move(value));
  if (map.size() == before) {
    std::fprintf(stderr, "duplicate permission manifest entry: %s\n", it->first.c_str());
    std::abort();
  }
}

// "allow-" and `app_hide` -> `allow-app-hide`: identifiers write a command's underscores as hyphens.
std::string identifier_for(std::string_view prefix, std::string_view command);
std::vector<std::string> one_command(std::string_view command);

acl::Permission allowing(std::string identifier, std::vector<std::string> commands);
acl::Permission denying(std::string identifier, std::vector<std::string> commands);
// A permission with no commands that admits the given scope entries.
acl::Permission scoped(std::string identifier, std::vector<acl::Json> entries);
acl::PermissionBundle bundle(std::string identifier, std::vector<std::string> members);

// A manifest made only of one allow-/deny- pair per command, plus its default bundle.
acl::PermissionManifest command_pair_manifest(std::span<const std::string_view> commands,
                                              std::vector<std::string> default_members);

void add_app_manifest(Manifests& manifests);
void add_core_manifests(Manifests& manifests);
void add_window_manifest(Manifests& manifests);
void add_fs_manifest(Manifests& manifests);
void add_plugin_manifests(Manifests& manifests);

}  // namespace velkora::context::detail
