#pragma once
// The page-command permission set: the permission manifests it was resolved from, the
// resolved grants by command key, and the scopes the file-system and opener plugins read.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/acl/glob.hpp"
#include "platform/acl/url_pattern.hpp"

namespace velkora::acl {

using Json = nlohmann::json;

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<Json>> scope_allow;
  std::optional<std::vector<Json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionBundle {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // members, in order
};

struct PermissionManifest {
  std::optional<PermissionBundle> default_permission;
  std::optional<Json> global_scope_schema;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionBundle> permission_sets;
};

struct LocalOrigin {};
struct RemoteOrigin {
  std::string source;
  // Compiled once from `source` and shared by every grant with the same source.
  std::shared_ptr<const UrlPattern> pattern;
};
using CommandOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  CommandOrigin origin;
};

struct ScopeGrant {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// Scope objects decoded on first use, keyed by the form they were decoded into.
struct ScopeCache {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, std::shared_ptr<void>> decoded;
};

// Ordered by byte-wise key comparison; looked up by string_view without a copy of the key.
template <typename Value>
using KeyedMap = std::map<std::string, Value, std::less<>>;

struct PermissionSet {
  std::map<std::string, PermissionManifest> manifests;
  KeyedMap<std::vector<CommandGrant>> allowed_commands;
  KeyedMap<std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, ScopeGrant> command_scope;
  KeyedMap<ScopeGrant> global_scope;
  std::map<std::uint64_t, std::unique_ptr<ScopeCache>> command_scope_cache;
  std::unique_ptr<ScopeCache> global_scope_cache = std::make_unique<ScopeCache>();
  bool has_app_acl = false;
};

}  // namespace velkora::acl
