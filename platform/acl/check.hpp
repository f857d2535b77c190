#pragma once
// The check the command bridge runs for every page command: who is calling, which grants of the
// permission set admit the call, and which scopes the command then receives.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "platform/acl/permission_set.hpp"
#include "platform/acl/url_pattern.hpp"

namespace velkora::acl {

// The custom-scheme origin under which the shell serves its embedded pages.
inline constexpr std::string_view kBuiltinScheme = "velkora";
inline constexpr std::string_view kBuiltinHost = "localhost";
inline constexpr std::string_view kBuiltinOrigin = "velkora://localhost";

// A plugin key the check never enforces. No command answers to it here, so a call with it is
// admitted and then answered that the command is not available.
inline constexpr std::string_view kChannelFetchCommand = "plugin:channel|fetch";

// The global-scope name of the application's own commands (those keyed without "plugin:").
inline constexpr std::string_view kAppAclName = "__app-acl__";

struct LocalCaller {};
struct RemoteCaller {
  WhatwgUrl url;  // the page's full current URL, parsed once
};
using Caller = std::variant<LocalCaller, RemoteCaller>;

// Local when the page's URL has the built-in origin's scheme and host (the host compared without
// regard to ASCII case), or one of the other custom schemes the shell serves (any host); Remote
// with the whole URL otherwise. Schemes are given in lower case.
Caller classify_caller(const WhatwgUrl& page_url, std::string_view builtin_scheme,
                       std::string_view builtin_host,
                       std::span<const std::string_view> other_served_schemes = {});

// The same from the page's URL text; an error when the text is no absolute URL.
std::expected<Caller, std::string> classify_caller(
    std::string_view page_url, std::string_view builtin_scheme, std::string_view builtin_host,
    std::span<const std::string_view> other_served_schemes = {});

// A scope as a running command receives it: the entries and the cache of their decoded forms.
struct ScopeRef {
  const ScopeGrant* grant = nullptr;
  ScopeCache* cache = nullptr;
};

// The command scope under `id`, and the global scope under a plugin name (or kAppAclName).
std::optional<ScopeRef> command_scope(const PermissionSet& set, std::uint64_t id);
std::optional<ScopeRef> global_scope(const PermissionSet& set, std::string_view name);

// The scope's entries decoded into a form of the command's own on first use and kept in the
// scope's cache; later calls with the same form and type share the first result. A failed decode
// caches nothing. A decoder that throws poisons the cache: every later call reports an error.
template <typename T, typename Decode>
std::expected<std::shared_ptr<const T>, std::string> decoded_scope(const ScopeRef& scope,
                                                                   std::string_view form, Decode&& decode);

struct CommandAccess {
  std::vector<const CommandGrant*> grants;  // the kept grants, in stored order
  std::vector<ScopeRef> command_scopes;     // one per kept grant that has a scope id
  std::optional<ScopeRef> global_scope;     // under the command's plugin name, or kAppAclName
};

// The grants of `key` that admit the caller from the given window and web view, in stored order;
// empty when a denied grant matches the caller's origin, when no grant matches, or for an
// unknown key. The caller holds whatever lock guards the set.
std::vector<const CommandGrant*> resolve_access(const PermissionSet& set, std::string_view key,
                                                std::string_view window, std::string_view webview,
                                                const Caller& caller);

// Whether a refusal of `key` from this caller stops the command.
bool is_enforced(const PermissionSet& set, std::string_view key, const Caller& caller);

// "Command " + key + " not allowed by ACL"
std::string not_allowed_message(std::string_view key);

// The whole check: the access the command runs with, or the refusal text. An unenforced command
// that no grant admits runs with no grants and no command scopes. The lookups need the set's lock;
// the pointers handed back stay valid after it is released, as the set never changes once built.
std::expected<CommandAccess, std::string> check_command(const PermissionSet& set, std::string_view key,
                                                        std::string_view window, std::string_view webview,
                                                        const Caller& caller);

template <typename T, typename Decode>
std::expected<std::shared_ptr<const T>, std::string> decoded_scope(const ScopeRef& scope,
                                                                   std::string_view form, Decode&& decode) {
  if (!scope.grant || !scope.cache) return std::unexpected(std::string("scope has no cache"));
  ScopeCache& cache = *scope.cache;
  // The type is part of the key, so one form name can never be read back as another type.
  std::string key(form);
  key.push_back('\0');
  key.append(typeid(T).name());
  const std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return std::unexpected(std::string("scope cache poisoned by an earlier failed decode"));
  if (const auto found = cache.decoded.find(key); found != cache.decoded.end()) {
    return std::static_pointer_cast<const T>(found->second);
  }
  std::expected<T, std::string> decoded = [&] {
    try {
      return std::forward<Decode>(decode)(*scope.grant);
    } catch (...) {
      cache.poisoned = true;
      throw;
    }
  }();
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto stored = std::make_shared<const T>(std::move(*decoded));
  cache.decoded.emplace(std::move(key), std::const_pointer_cast<T>(stored));
  return stored;
}

}  // namespace velkora::acl
