/*
 * Decides whether a page command may run and what it runs with. classify_caller turns the page URL
 * into a local or remote caller. resolve_access filters the stored grants of the command key by
 * denial, window or web-view label, and origin. is_enforced decides whether an empty result
 * refuses the call. check_command chains these and then attaches the command scopes of the kept
 * grants and the global scope named by the key's plugin part, all as pointers into the permission
 * set.
 */
#include "platform/acl/check.hpp"

#include <algorithm>

namespace velkora::acl {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// Only ASCII letters are lowered, and texts of different lengths never compare equal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, {}, lower, lower);
}

// A local origin admits only local callers. A remote origin needs a remote caller and a compiled
// pattern; a null pattern admits nobody.
bool origin_matches(const CommandOrigin& origin, const Caller& caller) {
  if (std::holds_alternative<LocalOrigin>(origin)) return std::holds_alternative<LocalCaller>(caller);
  const auto* remote = std::get_if<RemoteCaller>(&caller);
  const auto& pattern = std::get<RemoteOrigin>(origin).pattern;
  return remote && pattern && pattern->test(remote->url);
}

bool any_matches(const std::vector<Glob>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [label](const Glob& glob) { return glob.matches(label); });
}

}  // namespace

Caller classify_caller(const WhatwgUrl& page_url, std::string_view builtin_scheme,
                       std::string_view builtin_host,
                       std::span<const std::string_view> other_served_schemes) {
  if (page_url.scheme == builtin_scheme) {
    // Hosts of custom schemes are kept as written, so fold case here.
    if (page_url.host && equal_ignoring_ascii_case(*page_url.host, builtin_host)) return LocalCaller{};
  } else if (std::ranges::find(other_served_schemes, std::string_view(page_url.scheme)) !=
             other_served_schemes.end()) {
    // Any other scheme the shell serves is local whatever its host.
    return LocalCaller{};
  }
  // Everything else is remote and keeps the whole URL, so origin patterns can test it later.
  return RemoteCaller{page_url};
}

std::expected<Caller, std::string> classify_caller(std::string_view page_url, std::string_view builtin_scheme,
                                                   std::string_view builtin_host,
                                                   std::span<const std::string_view> other_served_schemes) {
  auto parsed = parse_url(page_url);
  // The parser's error text is kept after a fixed prefix.
  if (!parsed) return std::unexpected("invalid page URL: " + parsed.error());
  return classify_caller(*parsed, builtin_scheme, builtin_host, other_served_schemes);
}

std::vector<const CommandGrant*> resolve_access(const PermissionSet& set, std::string_view key,
                                                std::string_view window, std::string_view webview,
                                                const Caller& caller) {
  std::vector<const CommandGrant*> kept;
  // One matching deny grant refuses the key outright, before any allow is looked at, and its
  // window and web-view labels play no part.
  if (const auto denied = set.denied_commands.find(key); denied != set.denied_commands.end()) {
    for (const CommandGrant& grant : denied->second) {
      if (origin_matches(grant.origin, caller)) return kept;
    }
  }
  const auto allowed = set.allowed_commands.find(key);
  if (allowed == set.allowed_commands.end()) return kept;
  for (const CommandGrant& grant : allowed->second) {
    // Labels first: they are cheap, and a URL-pattern match is not.
    const bool label_ok = any_matches(grant.webviews, webview) || any_matches(grant.windows, window);
    if (label_ok && origin_matches(grant.origin, caller)) kept.push_back(&grant);
  }
  return kept;
}

bool is_enforced(const PermissionSet& set, std::string_view key, const Caller& caller) {
  // Plugin keys are always enforced except the channel fetch key; application keys are enforced
  // for remote callers, and for local ones only when the set has an application ACL.
  if (key.starts_with(kPluginPrefix)) return key != kChannelFetchCommand;
  return std::holds_alternative<RemoteCaller>(caller) || set.has_app_acl;
}

std::optional<ScopeRef> command_scope(const PermissionSet& set, std::uint64_t id) {
  const auto scope = set.command_scope.find(id);
  if (scope == set.command_scope.end()) return std::nullopt;
  const auto cache = set.command_scope_cache.find(id);
  // A scope without a cache entry comes back with a null cache, which decoded_scope then reports
  // as an error.
  return ScopeRef{&scope->second, cache == set.command_scope_cache.end() ? nullptr : cache->second.get()};
}

std::optional<ScopeRef> global_scope(const PermissionSet& set, std::string_view name) {
  const auto scope = set.global_scope.find(name);
  if (scope == set.global_scope.end()) return std::nullopt;
  return ScopeRef{&scope->second, set.global_scope_cache.get()};
}

std::string not_allowed_message(std::string_view key) {
  std::string message = "Command ";
  message.append(key);
  message.append(" not allowed by ACL");
  return message;
}

std::expected<CommandAccess, std::string> check_command(const PermissionSet& set, std::string_view key,
                                                        std::string_view window, std::string_view webview,
                                                        const Caller& caller) {
  CommandAccess access;
  access.grants = resolve_access(set, key, window, webview, caller);
  // An unenforced key with no admitting grant falls through and runs with an empty grant list.
  if (access.grants.empty() && is_enforced(set, key, caller)) {
    return std::unexpected(not_allowed_message(key));
  }
  for (const CommandGrant* grant : access.grants) {
    // Grants without a scope id add nothing, and neither does an id with no stored scope.
    if (!grant->scope_id) continue;
    if (auto scope = command_scope(set, *grant->scope_id)) access.command_scopes.push_back(*scope);
  }
  std::string_view scope_name = kAppAclName;
  if (key.starts_with(kPluginPrefix)) {
    const std::string_view rest = key.substr(kPluginPrefix.size());
    // For example, "plugin:fs|read_file" gives "fs"; a key with no '|' uses everything after the
    // prefix.
    scope_name = rest.substr(0, rest.find('|'));
  }
  // When no global scope has that name, this stays empty.
  access.global_scope = global_scope(set, scope_name);
  return access;
}

}  // namespace velkora::acl
