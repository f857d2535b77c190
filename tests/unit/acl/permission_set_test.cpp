// The stored permission set against the manifests it claims to come from: the grants are
// resolved here, independently, from the list of granted permissions and compared.
#include "platform/acl/permission_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/context/permissions.hpp"

namespace velkora::acl {
namespace {

using Manifests = std::map<std::string, PermissionManifest>;

// The permissions granted to the three windows from the three origins; the file-system ones carry
// a path scope of their own.
struct GrantedPermission {
  std::string reference;  // "manifest:identifier"
  std::vector<Json> scope_allow;
};

std::vector<Json> download_paths() {
  return {Json{{"path", "$DOWNLOAD/Velkora"}}, Json{{"path", "$DOWNLOAD/Velkora/*"}}};
}

const std::vector<GrantedPermission>& granted() {
  static const std::vector<GrantedPermission> list = {
      {"core:default", {}},
      {"core:webview:allow-create-webview-window", {}},
      {"core:window:allow-center", {}},
      {"core:window:allow-close", {}},
      {"core:window:allow-destroy", {}},
      {"core:window:allow-hide", {}},
      {"core:window:allow-show", {}},
      {"core:window:allow-set-focus", {}},
      {"core:window:allow-set-size", {}},
      {"fs:allow-exists", download_paths()},
      {"fs:allow-mkdir", download_paths()},
      {"fs:allow-write-text-file", download_paths()},
      {"opener:default", {}},
      {"process:default", {}},
      {"updater:default", {}},
      {"__app-acl__:allow-clear-sign-in-cookies", {}},
  };
  return list;
}

const std::vector<std::string> kWindows = {"branches", "login", "main"};
const std::vector<std::string> kRemotes = {"http://127.0.0.1:3000", "http://127.0.0.1:3000/*"};

struct Leaf {
  std::string manifest;
  const Permission* permission;
};

// Walks a reference down to the permissions it names, following bundles across manifests.
class Resolver {
 public:
  explicit Resolver(const Manifests& manifests) : manifests_(manifests) {}

  std::vector<Leaf> resolve(const std::string& reference, const std::string& current_manifest = "") {
    std::vector<Leaf> leaves;
    walk(reference, current_manifest, leaves, 0);
    return leaves;
  }

  std::vector<std::string> errors;

 private:
  void walk(const std::string& reference, const std::string& current, std::vector<Leaf>& leaves, int depth) {
    if (depth > 16) {
      errors.push_back("reference cycle through " + reference);
      return;
    }
    // Manifest keys may hold a colon themselves ("core:app"), identifiers never do.
    const auto colon = reference.rfind(':');
    const std::string manifest_key = colon == std::string::npos ? current : reference.substr(0, colon);
    const std::string identifier = colon == std::string::npos ? reference : reference.substr(colon + 1);
    const auto manifest = manifests_.find(manifest_key);
    if (manifest == manifests_.end()) {
      errors.push_back("no manifest " + manifest_key + " for " + reference);
      return;
    }
    const PermissionManifest& m = manifest->second;
    const PermissionBundle* bundle = nullptr;
    if (identifier == "default") {
      if (!m.default_permission) {
        errors.push_back(manifest_key + " has no default bundle");
        return;
      }
      bundle = &*m.default_permission;
    } else if (const auto permission = m.permissions.find(identifier); permission != m.permissions.end()) {
      leaves.push_back({manifest_key, &permission->second});
      return;
    } else if (const auto named = m.permission_sets.find(identifier); named != m.permission_sets.end()) {
      bundle = &named->second;
    } else {
      errors.push_back("no permission or bundle " + reference + " in " + manifest_key);
      return;
    }
    for (const std::string& member : bundle->permissions) walk(member, manifest_key, leaves, depth + 1);
  }

  const Manifests& manifests_;
};

std::string plugin_name(const std::string& manifest) {
  return manifest.starts_with("core:") ? manifest.substr(5) : manifest;
}

std::string command_key(const std::string& manifest, const std::string& command) {
  if (manifest == "__app-acl__") return command;
  return "plugin:" + plugin_name(manifest) + "|" + command;
}

struct Expected {
  std::map<std::string, std::optional<std::uint64_t>> allowed;  // key -> scope id
  std::set<std::string> denied;
  std::map<std::uint64_t, std::vector<Json>> command_scopes;
  std::map<std::string, std::vector<Json>> global_scopes;
  std::vector<std::string> errors;
};

Expected resolve_granted(const Manifests& manifests) {
  Expected out;
  Resolver resolver(manifests);
  std::uint64_t next_scope_id = 1;
  for (const GrantedPermission& entry : granted()) {
    std::optional<std::uint64_t> scope_id;
    if (!entry.scope_allow.empty()) {
      scope_id = next_scope_id++;
      out.command_scopes[*scope_id] = entry.scope_allow;
    }
    for (const Leaf& leaf : resolver.resolve(entry.reference)) {
      const Permission& p = *leaf.permission;
      for (const std::string& command : p.commands_allow) {
        const std::string key = command_key(leaf.manifest, command);
        const auto [at, inserted] = out.allowed.emplace(key, scope_id);
        if (!inserted && at->second != scope_id) out.errors.push_back("conflicting scopes for " + key);
      }
      for (const std::string& command : p.commands_deny)
        out.denied.insert(command_key(leaf.manifest, command));
      if (p.commands_allow.empty() && p.scope_allow) {
        auto& global = out.global_scopes[plugin_name(leaf.manifest)];
        global.insert(global.end(), p.scope_allow->begin(), p.scope_allow->end());
      }
    }
  }
  out.errors.insert(out.errors.end(), resolver.errors.begin(), resolver.errors.end());
  return out;
}

std::vector<std::string> glob_texts(const std::vector<Glob>& globs) {
  std::vector<std::string> out;
  for (const Glob& glob : globs) out.push_back(glob.pattern());
  return out;
}

TEST(PermissionSet, StoredGrantsAreTheResolutionOfTheGrantedPermissions) {
  const PermissionSet set = context::build_permission_set();
  const Expected expected = resolve_granted(set.manifests);
  EXPECT_EQ(expected.errors, std::vector<std::string>{});
  ASSERT_EQ(expected.allowed.size(), 112u);
  EXPECT_TRUE(expected.denied.empty());

  std::vector<std::string> stored_keys, expected_keys;
  for (const auto& [key, grants] : set.allowed_commands) stored_keys.push_back(key);
  for (const auto& [key, scope] : expected.allowed) expected_keys.push_back(key);
  ASSERT_EQ(stored_keys, expected_keys);

  for (const auto& [key, grants] : set.allowed_commands) {
    const std::optional<std::uint64_t> scope_id = expected.allowed.at(key);
    ASSERT_EQ(grants.size(), 3u) << key;
    for (std::size_t i = 0; i < grants.size(); ++i) {
      const CommandGrant& grant = grants[i];
      EXPECT_EQ(grant.scope_id, scope_id) << key;
      EXPECT_EQ(glob_texts(grant.windows), kWindows) << key;
      EXPECT_TRUE(grant.webviews.empty()) << key;
      if (i == 0) {
        EXPECT_TRUE(std::holds_alternative<LocalOrigin>(grant.origin)) << key;
      } else {
        const auto* remote = std::get_if<RemoteOrigin>(&grant.origin);
        ASSERT_NE(remote, nullptr) << key;
        EXPECT_EQ(remote->source, kRemotes[i - 1]) << key;
      }
    }
  }
  EXPECT_TRUE(set.denied_commands.empty());

  std::map<std::uint64_t, std::vector<Json>> stored_command_scopes;
  for (const auto& [id, scope] : set.command_scope) {
    stored_command_scopes[id] = scope.allow;
    EXPECT_TRUE(scope.deny.empty()) << id;
  }
  EXPECT_EQ(stored_command_scopes, expected.command_scopes);

  std::map<std::string, std::vector<Json>> stored_global_scopes;
  for (const auto& [name, scope] : set.global_scope) {
    stored_global_scopes[name] = scope.allow;
    EXPECT_TRUE(scope.deny.empty()) << name;
  }
  EXPECT_EQ(stored_global_scopes, expected.global_scopes);
}

TEST(PermissionSet, HoldsTheFixedShapeOfTheApplicationsSet) {
  const PermissionSet set = context::build_permission_set();

  std::vector<std::string> manifest_keys;
  for (const auto& [key, manifest] : set.manifests) manifest_keys.push_back(key);
  EXPECT_EQ(manifest_keys,
            (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                      "core:menu", "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "fs", "opener", "process", "updater"}));

  EXPECT_EQ(set.allowed_commands.size(), 112u);
  EXPECT_EQ(set.denied_commands.size(), 0u);
  EXPECT_EQ(set.allowed_commands.begin()->first, "clear_sign_in_cookies");
  EXPECT_TRUE(set.allowed_commands.contains("plugin:app|" + std::string(context::kShellVersionCommand)));
  EXPECT_NE(context::kShellVersionCommand, "version");

  // Scope ids 1-3 in the order exists, mkdir, write_text_file.
  const std::vector<std::pair<std::string, std::uint64_t>> scoped = {
      {"plugin:fs|exists", 1}, {"plugin:fs|mkdir", 2}, {"plugin:fs|write_text_file", 3}};
  for (const auto& [key, id] : scoped) {
    for (const CommandGrant& grant : set.allowed_commands.at(key)) EXPECT_EQ(grant.scope_id, id) << key;
    EXPECT_EQ(set.command_scope.at(id).allow, download_paths());
  }
  EXPECT_EQ(set.command_scope.size(), 3u);

  ASSERT_EQ(set.global_scope.size(), 1u);
  EXPECT_EQ(set.global_scope.at("opener").allow,
            (std::vector<Json>{Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}}, Json{{"url", "http://*"}},
                               Json{{"url", "https://*"}}}));

  // One empty cache per command scope, and an empty global one.
  std::vector<std::uint64_t> cache_ids;
  for (const auto& [id, cache] : set.command_scope_cache) {
    cache_ids.push_back(id);
    ASSERT_NE(cache, nullptr);
    EXPECT_TRUE(cache->decoded.empty());
    EXPECT_FALSE(cache->poisoned);
  }
  EXPECT_EQ(cache_ids, (std::vector<std::uint64_t>{1, 2, 3}));
  ASSERT_NE(set.global_scope_cache, nullptr);
  EXPECT_TRUE(set.global_scope_cache->decoded.empty());
  EXPECT_TRUE(set.has_app_acl);
}

// With the Downloads folder put in for its variable and the path rules of the file-system plugin
// (a star stays within one component and skips hidden names; letters fold), the stored entries
// admit the Velkora folder and what lies directly in it.
TEST(PermissionSet, FileSystemScopeAdmitsTheFolderAndItsDirectEntriesOnly) {
  const PermissionSet set = context::build_permission_set();
  constexpr GlobOptions kPathRules{
      .case_sensitive = false, .literal_separator = true, .literal_leading_dot = true};
  const std::string downloads = "/home/user/Downloads";
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/home/user/Downloads/Velkora", true},
      {"/home/user/Downloads/Velkora/report.txt", true},
      {"/home/user/Downloads/velkora/Report.TXT", true},
      {"/home/user/Downloads/Velkora/sub", true},
      {"/home/user/Downloads/Velkora/sub/report.txt", false},
      {"/home/user/Downloads/Velkora/.hidden", false},
      {"/home/user/Downloads/Velkora/../secret.txt", false},
      {"/home/user/Downloads/report.txt", false},
      {"/home/user/Downloads/Velkora2/report.txt", false},
      {"/home/user/Documents/Velkora/report.txt", false},
  };
  for (std::uint64_t id : {1, 2, 3}) {
    std::vector<Glob> admitted;
    for (const Json& entry : set.command_scope.at(id).allow) {
      std::string pattern = entry.at("path").get<std::string>();
      ASSERT_TRUE(pattern.starts_with("$DOWNLOAD/")) << pattern;
      pattern.replace(0, std::string_view("$DOWNLOAD").size(), downloads);
      admitted.emplace_back(pattern, kPathRules);
    }
    for (const auto& [path, expected] : paths) {
      const bool any = std::ranges::any_of(admitted, [&](const Glob& glob) { return glob.matches(path); });
      EXPECT_EQ(any, expected) << "scope " << id << ": " << path;
    }
  }
}

TEST(PermissionSet, KeysCompareByteByByte) {
  const PermissionSet set = context::build_permission_set();
  std::string previous;
  for (const auto& [key, grants] : set.allowed_commands) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  // A byte above 0x7f sorts after every ASCII byte, as an unsigned comparison has it.
  KeyedMap<int> map{{"\xc3\xa9", 1}, {"z", 2}, {"_", 3}, {"C", 4}};
  std::vector<std::string> order;
  for (const auto& [key, value] : map) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"C", "_", "z", "\xc3\xa9"}));
}

}  // namespace
}  // namespace velkora::acl
