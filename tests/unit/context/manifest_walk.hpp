#pragma once
// Test-side reading of the manifest table: following bundle members to the permissions they reach
// and naming commands by the key a page would invoke them with.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/acl/permission_set.hpp"

namespace velkora::context::testing {

using Manifests = std::map<std::string, acl::PermissionManifest>;

struct Reached {
  std::string manifest_key;
  const acl::Permission* permission;
};

// What a set of granted identifiers adds up to.
struct Expansion {
  std::set<std::string> allowed;  // command keys
  std::set<std::string> denied;   // command keys
  std::vector<acl::Json> scope_entries;
  std::vector<std::string> unresolved;  // references that name nothing
};

// "plugin:window|center" for `center` of `core:window`; the app's own commands go by their plain name.
inline std::string command_key(const std::string& manifest_key, const std::string& command) {
  if (manifest_key == "__app-acl__") return command;
  std::string module = manifest_key.starts_with("core:") ? manifest_key.substr(5) : manifest_key;
  return "plugin:" + module + "|" + command;
}

// Follows one member reference ("allow-version" inside `home_key`, or "core:app:default" anywhere) down
// to permissions. Appends nothing for a reference that leads nowhere and records it in `unresolved`.
inline void expand_member(const Manifests& manifests, const std::string& home_key, const std::string& member,
                          std::vector<Reached>& out, std::vector<std::string>& unresolved) {
  std::string key = home_key;
  std::string identifier = member;
  if (auto colon = member.rfind(':'); colon != std::string::npos) {
    key = member.substr(0, colon);
    identifier = member.substr(colon + 1);
  }
  auto manifest = manifests.find(key);
  if (manifest == manifests.end()) {
    unresolved.push_back(member);
    return;
  }
  const acl::PermissionManifest& m = manifest->second;
  const acl::PermissionBundle* bundle = nullptr;
  if (identifier == "default") {
    if (m.default_permission) bundle = &*m.default_permission;
  } else if (auto p = m.permissions.find(identifier); p != m.permissions.end()) {
    out.push_back({key, &p->second});
    return;
  } else if (auto b = m.permission_sets.find(identifier); b != m.permission_sets.end()) {
    bundle = &b->second;
  }
  if (bundle == nullptr) {
    unresolved.push_back(member);
    return;
  }
  for (const std::string& inner : bundle->permissions) expand_member(manifests, key, inner, out, unresolved);
}

inline Expansion expand(const Manifests& manifests, const std::vector<std::string>& identifiers) {
  std::vector<Reached> reached;
  Expansion result;
  for (const std::string& id : identifiers) expand_member(manifests, "", id, reached, result.unresolved);
  for (const Reached& r : reached) {
    for (const std::string& c : r.permission->commands_allow)
      result.allowed.insert(command_key(r.manifest_key, c));
    for (const std::string& c : r.permission->commands_deny)
      result.denied.insert(command_key(r.manifest_key, c));
    if (r.permission->scope_allow) {
      result.scope_entries.insert(result.scope_entries.end(), r.permission->scope_allow->begin(),
                                  r.permission->scope_allow->end());
    }
  }
  return result;
}

inline std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

}  // namespace velkora::context::testing
