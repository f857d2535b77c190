#include "platform/acl/check.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "src/context/permissions.hpp"

namespace velkora::acl {
namespace {

constexpr std::string_view kServer = "http://127.0.0.1:3000";
constexpr std::string_view kServerWildcard = "http://127.0.0.1:3000/*";

Caller caller_at(std::string_view url) {
  auto caller = classify_caller(url, kBuiltinScheme, kBuiltinHost);
  EXPECT_TRUE(caller.has_value()) << url << ": " << caller.error();
  return caller.value_or(LocalCaller{});
}

// "Local" or "Remote <source>" for each grant, in order.
std::vector<std::string> describe(const std::vector<const CommandGrant*>& grants) {
  std::vector<std::string> out;
  for (const CommandGrant* grant : grants) {
    if (const auto* remote = std::get_if<RemoteOrigin>(&grant->origin)) {
      out.push_back("Remote " + remote->source);
    } else {
      out.push_back("Local");
    }
  }
  return out;
}

const std::vector<std::string> kBothRemote = {"Remote " + std::string(kServer),
                                              "Remote " + std::string(kServerWildcard)};
const std::vector<std::string> kLocalOnly = {"Local"};
const std::vector<std::string> kRefused = {};

struct CheckCase {
  std::string name;
  std::string key;
  std::string window;
  std::string page_url;
  std::vector<std::string> kept;  // empty: refused
};

void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckTable : public testing::TestWithParam<CheckCase> {
 protected:
  static const PermissionSet& set() {
    static const PermissionSet built = context::build_permission_set();
    return built;
  }
};

TEST_P(CheckTable, AdmitsOrRefuses) {
  const CheckCase& c = GetParam();
  const auto caller = classify_caller(c.page_url, kBuiltinScheme, kBuiltinHost);
  if (!caller) {
    // A page address the parser rejects never reaches the grants.
    EXPECT_TRUE(c.kept.empty()) << c.page_url << ": " << caller.error();
    return;
  }
  const auto result = check_command(set(), c.key, c.window, c.window, *caller);
  if (c.kept.empty()) {
    ASSERT_FALSE(result.has_value()) << describe(result->grants).size() << " grants kept";
    EXPECT_EQ(result.error(), "Command " + c.key + " not allowed by ACL");
  } else {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(describe(result->grants), c.kept);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Origins, CheckTable,
    testing::Values(
        CheckCase{"server_root", "plugin:window|center", "main", "http://127.0.0.1:3000/", kBothRemote},
        CheckCase{"server_without_slash", "plugin:window|center", "main", "http://127.0.0.1:3000",
                  kBothRemote},
        CheckCase{"server_path_query_fragment", "plugin:window|center", "main",
                  "http://127.0.0.1:3000/orders/12/edit?tab=notes&x=%20#line-3", kBothRemote},
        CheckCase{"server_empty_query_and_fragment", "plugin:window|center", "main",
                  "http://127.0.0.1:3000/a?#", kBothRemote},
        CheckCase{"server_upper_case_scheme", "plugin:window|center", "main", "HTTP://127.0.0.1:3000/x",
                  kBothRemote},
        CheckCase{"other_port", "plugin:window|center", "main", "http://127.0.0.1:3001/", kRefused},
        CheckCase{"default_port", "plugin:window|center", "main", "http://127.0.0.1/", kRefused},
        CheckCase{"https", "plugin:window|center", "main", "https://127.0.0.1:3000/", kRefused},
        CheckCase{"localhost_name", "plugin:window|center", "main", "http://localhost:3000/", kRefused},
        CheckCase{"ipv6_loopback", "plugin:window|center", "main", "http://[::1]:3000/", kRefused},
        CheckCase{"server_address_as_user_info", "plugin:window|center", "main",
                  "http://127.0.0.1:3000@attacker.example/", kRefused},
        CheckCase{"server_address_as_subdomain", "plugin:window|center", "main",
                  "http://127.0.0.1.attacker.example:3000/", kRefused},
        CheckCase{"server_address_then_encoded_nul", "plugin:window|center", "main",
                  "http://127.0.0.1%00.attacker.example.\xC3\xA9:3000/", kRefused},
        CheckCase{"server_address_then_raw_nul", "plugin:window|center", "main",
                  std::string("http://127.1\0\xE2\x80\x8B:3000/", 22), kRefused},
        CheckCase{"websocket_scheme", "plugin:window|center", "main", "ws://127.0.0.1:3000/", kRefused},
        CheckCase{"error_page", "plugin:window|center", "main", "data:text/html,<h1>Server%20stopped</h1>",
                  kRefused},
        CheckCase{"error_page_own_command", "clear_sign_in_cookies", "main",
                  "data:text/html;base64,PGgxPg==", kRefused},
        CheckCase{"blank_page", "plugin:window|center", "main", "about:blank", kRefused},
        CheckCase{"sign_in_page", "clear_sign_in_cookies", "main",
                  "https://signin.example-idp.test/oauth2/authorize?client_id=1", kRefused},
        CheckCase{"server_page_own_command", "clear_sign_in_cookies", "main",
                  "http://127.0.0.1:3000/settings", kBothRemote},
        CheckCase{"builtin_origin", "plugin:window|center", "main", "velkora://localhost/", kLocalOnly},
        CheckCase{"builtin_origin_any_path", "clear_sign_in_cookies", "branches",
                  "velkora://localhost/deep/page.html?q=1#f", kLocalOnly},
        CheckCase{"builtin_scheme_other_host", "plugin:window|center", "main", "velkora://elsewhere/",
                  kRefused},
        CheckCase{"unserved_custom_scheme", "plugin:window|center", "main", "other://localhost/", kRefused},
        CheckCase{"file_page", "plugin:window|center", "main", "file:///tmp/page.html", kRefused}));

INSTANTIATE_TEST_SUITE_P(
    Windows, CheckTable,
    testing::Values(
        CheckCase{"window_login", "plugin:window|center", "login", "http://127.0.0.1:3000/", kBothRemote},
        CheckCase{"window_branches", "plugin:window|center", "branches", "velkora://localhost/", kLocalOnly},
        CheckCase{"window_capitalised", "plugin:window|center", "Main", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"window_other", "plugin:window|center", "settings", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"window_prefix", "plugin:window|center", "main2", "velkora://localhost/", kRefused},
        CheckCase{"window_empty", "plugin:window|center", "", "velkora://localhost/", kRefused}));

INSTANTIATE_TEST_SUITE_P(
    Keys, CheckTable,
    testing::Values(
        CheckCase{"process_exit", "plugin:process|exit", "main", "http://127.0.0.1:3000/", kBothRemote},
        CheckCase{"process_restart", "plugin:process|restart", "login", "velkora://localhost/", kLocalOnly},
        CheckCase{"updater_download_and_install", "plugin:updater|download_and_install", "main",
                  "http://127.0.0.1:3000/update", kBothRemote},
        CheckCase{"opener_open_url", "plugin:opener|open_url", "main", "http://127.0.0.1:3000/", kBothRemote},
        CheckCase{"opener_open_path", "plugin:opener|open_path", "main", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"opener_open_path_local", "plugin:opener|open_path", "main", "velkora://localhost/",
                  kRefused},
        CheckCase{"fs_read_text_file", "plugin:fs|read_text_file", "main", "http://127.0.0.1:3000/",
                  kRefused},
        CheckCase{"fs_read_text_file_local", "plugin:fs|read_text_file", "login", "velkora://localhost/",
                  kRefused},
        CheckCase{"fs_mkdir", "plugin:fs|mkdir", "login", "velkora://localhost/", kLocalOnly},
        CheckCase{"webview_create_window", "plugin:webview|create_webview_window", "main",
                  "http://127.0.0.1:3000/", kBothRemote},
        CheckCase{"webview_outside_default", "plugin:webview|set_webview_zoom", "main",
                  "http://127.0.0.1:3000/", kRefused},
        CheckCase{"app_outside_default", "plugin:app|app_hide", "main", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"window_outside_default", "plugin:window|set_title", "main", "http://127.0.0.1:3000/",
                  kRefused},
        CheckCase{"window_create", "plugin:window|create", "main", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"shell_version", "plugin:app|shell_version", "main", "http://127.0.0.1:3000/", kBothRemote},
        CheckCase{"key_case_differs", "plugin:Window|center", "main", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"key_trailing_space", "plugin:window|center ", "main", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"key_without_prefix", "center", "main", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"key_other_module", "plugin:window|emit", "main", "http://127.0.0.1:3000/", kRefused},
        CheckCase{"unknown_plugin", "plugin:shell|execute", "main", "velkora://localhost/", kRefused},
        CheckCase{"unknown_own_command", "delete_everything", "main", "velkora://localhost/", kRefused},
        CheckCase{"empty_key", "", "main", "velkora://localhost/", kRefused}));

// Every allowed key, with every "plugin:" prefix, passes from each origin in each of the three
// windows and nowhere else.
TEST(Check, EveryAllowedKeyFollowsTheSameOriginAndWindowRules) {
  const PermissionSet set = context::build_permission_set();
  ASSERT_FALSE(set.allowed_commands.empty());
  const Caller local = caller_at("velkora://localhost/index.html");
  const Caller server = caller_at("http://127.0.0.1:3000/a?b#c");
  const Caller elsewhere = caller_at("http://127.0.0.1:4000/");
  for (const auto& [key, grants] : set.allowed_commands) {
    for (std::string_view window : {"main", "login", "branches"}) {
      const auto from_local = check_command(set, key, window, window, local);
      ASSERT_TRUE(from_local.has_value()) << key << " " << window;
      EXPECT_EQ(describe(from_local->grants), kLocalOnly) << key;
      const auto from_server = check_command(set, key, window, window, server);
      ASSERT_TRUE(from_server.has_value()) << key << " " << window;
      EXPECT_EQ(describe(from_server->grants), kBothRemote) << key;
    }
    EXPECT_EQ(check_command(set, key, "main", "main", elsewhere).error(), not_allowed_message(key));
    EXPECT_EQ(check_command(set, key, "other", "other", local).error(), not_allowed_message(key));
  }
}

TEST(Check, FileSystemCommandReceivesItsPathScopeOncePerKeptGrant) {
  const PermissionSet set = context::build_permission_set();
  const std::vector<Json> paths = {Json{{"path", "$DOWNLOAD/Velkora"}},
                                   Json{{"path", "$DOWNLOAD/Velkora/*"}}};

  const auto local =
      check_command(set, "plugin:fs|mkdir", "login", "login", caller_at("velkora://localhost/"));
  ASSERT_TRUE(local.has_value()) << local.error();
  ASSERT_EQ(local->grants.size(), 1u);
  EXPECT_EQ(local->grants[0]->scope_id, 2u);
  ASSERT_EQ(local->command_scopes.size(), 1u);
  EXPECT_EQ(local->command_scopes[0].grant->allow, paths);
  EXPECT_TRUE(local->command_scopes[0].grant->deny.empty());
  EXPECT_EQ(local->command_scopes[0].cache, set.command_scope_cache.at(2).get());
  EXPECT_FALSE(local->global_scope.has_value());

  // Both remote grants carry the id, so a page of the server gets the same entries twice.
  const auto remote =
      check_command(set, "plugin:fs|write_text_file", "main", "main", caller_at("http://127.0.0.1:3000/"));
  ASSERT_TRUE(remote.has_value()) << remote.error();
  ASSERT_EQ(remote->command_scopes.size(), 2u);
  for (const ScopeRef& scope : remote->command_scopes) {
    EXPECT_EQ(scope.grant, &set.command_scope.at(3));
    EXPECT_EQ(scope.cache, set.command_scope_cache.at(3).get());
  }
}

TEST(Check, GlobalScopeFollowsThePluginName) {
  const PermissionSet set = context::build_permission_set();
  const Caller server = caller_at("http://127.0.0.1:3000/");

  const auto open_url = check_command(set, "plugin:opener|open_url", "main", "main", server);
  ASSERT_TRUE(open_url.has_value()) << open_url.error();
  EXPECT_TRUE(open_url->command_scopes.empty());
  ASSERT_TRUE(open_url->global_scope.has_value());
  EXPECT_EQ(open_url->global_scope->grant, &set.global_scope.at("opener"));
  EXPECT_EQ(open_url->global_scope->cache, set.global_scope_cache.get());

  for (std::string_view key : {"plugin:window|center", "clear_sign_in_cookies", "plugin:process|exit"}) {
    const auto result = check_command(set, key, "main", "main", server);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_TRUE(result->command_scopes.empty()) << key;
    EXPECT_FALSE(result->global_scope.has_value()) << key;
  }
}

TEST(Check, ScopeEntriesAreDecodedOnceIntoEachForm) {
  const PermissionSet set = context::build_permission_set();
  const auto access =
      check_command(set, "plugin:fs|exists", "main", "main", caller_at("velkora://localhost/"));
  ASSERT_TRUE(access.has_value()) << access.error();
  ASSERT_EQ(access->command_scopes.size(), 1u);
  const ScopeRef scope = access->command_scopes[0];

  int decodes = 0;
  const auto paths =
      [&decodes](const ScopeGrant& grant) -> std::expected<std::vector<std::string>, std::string> {
    ++decodes;
    std::vector<std::string> out;
    for (const Json& entry : grant.allow) {
      if (!entry.contains("path") || !entry["path"].is_string())
        return std::unexpected(std::string("no path"));
      out.push_back(entry["path"].get<std::string>());
    }
    return out;
  };
  const auto first = decoded_scope<std::vector<std::string>>(scope, "paths", paths);
  const auto second = decoded_scope<std::vector<std::string>>(scope, "paths", paths);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(**first, (std::vector<std::string>{"$DOWNLOAD/Velkora", "$DOWNLOAD/Velkora/*"}));
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(decodes, 1);
  // The cache is the one filed under the scope id; every id has its own.
  EXPECT_EQ(scope.cache, command_scope(set, 1)->cache);
  EXPECT_NE(command_scope(set, 1)->cache, command_scope(set, 2)->cache);
  EXPECT_FALSE(command_scope(set, 4).has_value());

  // The same form name read as another type is decoded on its own.
  const auto count = decoded_scope<std::size_t>(
      scope, "paths",
      [](const ScopeGrant& grant) -> std::expected<std::size_t, std::string> { return grant.allow.size(); });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(**count, 2u);

  // A failed decode caches nothing and is retried.
  int failures = 0;
  const auto failing = [&failures](const ScopeGrant&) -> std::expected<int, std::string> {
    ++failures;
    return std::unexpected(std::string("unsupported entry"));
  };
  EXPECT_EQ(decoded_scope<int>(scope, "strict", failing).error(), "unsupported entry");
  EXPECT_EQ(decoded_scope<int>(scope, "strict", failing).error(), "unsupported entry");
  EXPECT_EQ(failures, 2);
  EXPECT_FALSE(scope.cache->poisoned);
}

TEST(Check, DecoderThatThrowsPoisonsItsCache) {
  const PermissionSet set = context::build_permission_set();
  const auto opener = global_scope(set, "opener");
  ASSERT_TRUE(opener.has_value());
  const auto throwing = [](const ScopeGrant& grant) -> std::expected<int, std::string> {
    return grant.allow.at(0).at("no-such-field").get<int>();
  };
  EXPECT_THROW((void)decoded_scope<int>(*opener, "bad", throwing), Json::exception);
  EXPECT_TRUE(opener->cache->poisoned);
  const auto after = decoded_scope<std::size_t>(
      *opener, "count",
      [](const ScopeGrant& grant) -> std::expected<std::size_t, std::string> { return grant.allow.size(); });
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().find("poisoned"), std::string::npos);
  // Other caches are untouched.
  EXPECT_FALSE(command_scope(set, 1)->cache->poisoned);
}

TEST(Check, DeniedGrantOfTheCallersOriginWinsOverAllowedOnes) {
  PermissionSet set = context::build_permission_set();
  set.denied_commands["plugin:window|center"].push_back(
      CommandGrant{std::nullopt, {Glob("some-other-window")}, {}, LocalOrigin{}});

  EXPECT_EQ(
      check_command(set, "plugin:window|center", "main", "main", caller_at("velkora://localhost/")).error(),
      "Command plugin:window|center not allowed by ACL");
  const auto remote =
      check_command(set, "plugin:window|center", "main", "main", caller_at("http://127.0.0.1:3000/"));
  ASSERT_TRUE(remote.has_value()) << remote.error();
  EXPECT_EQ(describe(remote->grants), kBothRemote);
}

TEST(Check, WebviewLabelAdmitsLikeTheWindowLabel) {
  PermissionSet set;
  set.has_app_acl = true;
  set.allowed_commands["plugin:webview|webview_size"].push_back(
      CommandGrant{std::nullopt, {}, {Glob("panel-*")}, LocalOrigin{}});
  const Caller local = caller_at("velkora://localhost/");
  EXPECT_TRUE(check_command(set, "plugin:webview|webview_size", "main", "panel-2", local).has_value());
  EXPECT_FALSE(check_command(set, "plugin:webview|webview_size", "panel-2", "main", local).has_value());
}

TEST(Check, EnforcementExemptsOnlyTheChannelCommandAndUncheckedOwnCommands) {
  PermissionSet without_app_acl;  // nothing allowed, and no manifest of the app's own
  const Caller local = caller_at("velkora://localhost/");
  const Caller server = caller_at("http://127.0.0.1:3000/");

  // The channel command runs with nothing granted, whoever calls.
  for (const Caller& caller : {local, server}) {
    const auto channel = check_command(without_app_acl, kChannelFetchCommand, "x", "x", caller);
    ASSERT_TRUE(channel.has_value());
    EXPECT_TRUE(channel->grants.empty());
  }
  // The app's own commands are checked for remote pages always, for its own pages only with its
  // manifest present.
  EXPECT_TRUE(check_command(without_app_acl, "clear_sign_in_cookies", "main", "main", local).has_value());
  EXPECT_FALSE(check_command(without_app_acl, "clear_sign_in_cookies", "main", "main", server).has_value());
  EXPECT_FALSE(check_command(without_app_acl, "plugin:window|center", "main", "main", local).has_value());
  // Only the exact key is exempt.
  EXPECT_FALSE(check_command(without_app_acl, "plugin:channel|fetch2", "main", "main", local).has_value());

  const PermissionSet set = context::build_permission_set();
  EXPECT_TRUE(is_enforced(set, "clear_sign_in_cookies", local));
  EXPECT_TRUE(is_enforced(set, "plugin:window|center", local));
  EXPECT_FALSE(is_enforced(set, kChannelFetchCommand, server));
}

struct ClassifyCase {
  std::string url;
  bool local;
};

TEST(Check, ClassifiesCallerByBuiltinOriginAndServedSchemes) {
  constexpr std::array<std::string_view, 1> kServed = {"asset"};
  const std::vector<ClassifyCase> cases = {
      {"velkora://localhost/", true},
      {"velkora://localhost", true},
      {"VELKORA://LOCALHOST/index.html", true},
      {"velkora://localhost:8080/", true},
      {"velkora://localhost.attacker.example/", false},
      {"velkora://other/", false},
      {"asset://anything/img.png", true},
      {"assets://anything/img.png", false},
      {"http://localhost/", false},
      {"http://127.0.0.1:3000/", false},
      {"data:text/html,x", false},
  };
  for (const ClassifyCase& c : cases) {
    const auto caller = classify_caller(c.url, kBuiltinScheme, kBuiltinHost, kServed);
    ASSERT_TRUE(caller.has_value()) << c.url << ": " << caller.error();
    EXPECT_EQ(std::holds_alternative<LocalCaller>(*caller), c.local) << c.url;
    if (const auto* remote = std::get_if<RemoteCaller>(&*caller)) {
      EXPECT_EQ(remote->url.href(), parse_url(c.url)->href());
    }
  }
  // The built-in origin is a parameter, not a fixed value.
  EXPECT_TRUE(std::holds_alternative<LocalCaller>(classify_caller("app://main/", "app", "main").value()));
  EXPECT_TRUE(std::holds_alternative<RemoteCaller>(
      classify_caller("app://main/", kBuiltinScheme, kBuiltinHost).value()));
}

TEST(Check, PageUrlThatIsNoUrlIsAnError) {
  for (std::string_view text : {"", "not a url", "/relative/path", "http://", "http://exa mple.com/"}) {
    const auto caller = classify_caller(text, kBuiltinScheme, kBuiltinHost);
    ASSERT_FALSE(caller.has_value()) << text;
    EXPECT_TRUE(caller.error().starts_with("invalid page URL: ")) << caller.error();
  }
}

TEST(Check, BuiltinOriginConstantAgreesWithItsParts) {
  EXPECT_EQ(kBuiltinOrigin, std::string(kBuiltinScheme) + "://" + std::string(kBuiltinHost));
}

}  // namespace
}  // namespace velkora::acl
