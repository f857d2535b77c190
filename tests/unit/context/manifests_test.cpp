// The manifest table as a whole and every manifest made of allow-/deny- pairs.
#include "src/context/manifests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manifest_walk.hpp"
#include "src/context/permissions.hpp"

namespace velkora::context {
namespace {

using testing::expand;
using testing::keys_of;
using Strings = std::vector<std::string>;

// Builds the table on the first call, through a function-local static with thread-safe
// initialisation, and returns the same reference after that. Every test and every expand call
// therefore reads one shared table, and the pointers that tests keep into it stay valid.
const testing::Manifests& manifests() {
  static const testing::Manifests table = build_manifests();
  return table;
}

// Turns a command name into its identifier stem by replacing each underscore with a hyphen and
// passing every other character through, so "remove_at" gives "remove-at" and "emit_to" gives
// "emit-to". The string is taken by value, so the caller's copy keeps its underscores.
std::string hyphen_stem(std::string command) {
  for (char& ch : command) {
    if (ch == '_') ch = '-';
  }
  return command;
}

// Copies kShellVersionCommand into a std::string so that it can sit in a Strings list and be
// joined to "allow-".
std::string shell_version_command() {
  return std::string(kShellVersionCommand);
}

// keys_of yields the table's keys in its own order, and the expected list is in byte order: '_'
// (0x5F) sorts before lowercase letters, so "__app-acl__" comes first, and "core" precedes
// "core:app" because it is a prefix of it.
TEST(Manifests, FifteenKeysInByteOrder) {
  EXPECT_EQ(keys_of(manifests()),
            (Strings{"__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                     "core:resources", "core:tray", "core:webview", "core:window", "fs", "opener", "process",
                     "updater"}));
}

// Records carry identifiers, commands and scopes only, and every key names its own record.
TEST(Manifests, RecordsAreBareAndFiledUnderTheirIdentifiers) {
  // SCOPED_TRACE attaches the manifest key to every failure raised inside this loop iteration.
  for (const auto& [key, manifest] : manifests()) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    // A default bundle must be called "default", have an empty description and list at least one
    // member. Because no permission or named set may also be called "default", "key:default" names
    // only the bundle.
    if (manifest.default_permission) {
      EXPECT_EQ(manifest.default_permission->identifier, "default");
      EXPECT_EQ(manifest.default_permission->description, "");
      EXPECT_FALSE(manifest.default_permission->permissions.empty());
    }
    EXPECT_FALSE(manifest.permissions.contains("default"));
    EXPECT_FALSE(manifest.permission_sets.contains("default"));
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(permission.identifier, id);
      EXPECT_FALSE(permission.description.has_value()) << id;
      EXPECT_FALSE(permission.scope_deny.has_value()) << id;
      EXPECT_FALSE(permission.platforms.has_value()) << id;
      EXPECT_FALSE(permission.version.has_value()) << id;
      // An identifier in both maps would make a reference such as "core:menu:allow-new" ambiguous
      // between a permission and a bundle.
      EXPECT_FALSE(manifest.permission_sets.contains(id)) << id << " is both a permission and a bundle";
      // Scope entries travel only in scope permissions, which name no command.
      if (permission.scope_allow) {
        // A present scope list must hold at least one entry; an empty optional and an empty list
        // are not treated as the same.
        EXPECT_FALSE(permission.scope_allow->empty()) << id;
        EXPECT_TRUE(permission.commands_allow.empty()) << id;
        EXPECT_TRUE(permission.commands_deny.empty()) << id;
      }
    }
    for (const auto& [id, bundle] : manifest.permission_sets) {
      EXPECT_EQ(bundle.identifier, id);
      EXPECT_EQ(bundle.description, "");
    }
  }
}

// Covers every bundle of every manifest, the default one and each named set. Each member is
// resolved through expand_member: every member must resolve, and together they must reach at least
// one thing.
TEST(Manifests, EveryBundleMemberNamesSomething) {
  for (const auto& [key, manifest] : manifests()) {
    std::vector<const acl::PermissionBundle*> bundles;
    // The pointers point into the static table, which is never modified, so they stay valid for
    // the whole loop.
    if (manifest.default_permission) bundles.push_back(&*manifest.default_permission);
    for (const auto& [id, bundle] : manifest.permission_sets) bundles.push_back(&bundle);
    for (const acl::PermissionBundle* bundle : bundles) {
      // The reached and unresolved lists collect results across all members of one bundle and
      // start empty again for the next bundle.
      std::vector<testing::Reached> reached;
      std::vector<std::string> unresolved;
      for (const std::string& member : bundle->permissions) {
        testing::expand_member(manifests(), key, member, reached, unresolved);
      }
      EXPECT_EQ(unresolved, Strings{}) << key << ":" << bundle->identifier;
      EXPECT_FALSE(reached.empty()) << key << ":" << bundle->identifier;
    }
  }
}

TEST(Manifests, NoDefaultBundleDeniesAnything) {
  for (const auto& [key, manifest] : manifests()) {
    if (!manifest.default_permission) continue;
    // The expansion follows nested bundles such as core's nine module defaults, so the check
    // covers everything that a default reaches, not only its direct members.
    testing::Expansion e = expand(manifests(), {key + ":default"});
    EXPECT_EQ(e.unresolved, Strings{}) << key;
    EXPECT_TRUE(e.denied.empty()) << key;
    // This fails only when the default yields neither a command nor a scope entry; a default that
    // grants only scope entries would still pass.
    EXPECT_FALSE(e.allowed.empty() && e.scope_entries.empty()) << key;
  }
}

// A manifest made of one allow-/deny- pair per command, as its content is documented: the commands,
// the default bundle's members in order, and any permission outside the pairs.
struct PairManifestCase {
  // The manifest's key in the table, e.g. "core:event".
  std::string key;
  // Command names with their underscores. Each one expects an "allow-" and a "deny-" permission
  // whose identifier uses the hyphenated stem.
  Strings commands;
  // nullopt means the manifest must have no default bundle. Otherwise the members are compared as
  // a vector, so their order matters.
  std::optional<Strings> default_members;
  // Identifiers expected beside the pairs; for opener this is the URL scope permission.
  Strings extra_permissions;
};

// "core" has no commands, only a default listing the nine module defaults. "core:webview" defaults
// to 4 of its 18 commands, and "__app-acl__" has no default. opener lists "allow-default-urls"
// both as an extra permission and as a member of its default.
std::vector<PairManifestCase> pair_manifest_cases() {
  return {
      {"__app-acl__", {"clear_sign_in_cookies"}, std::nullopt, {}},
      {"core",
       {},
       Strings{"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
               "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
               "core:tray:default"},
       {}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
        "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
        "set_dock_visibility", "supports_multiple_windows", shell_version_command(), "version"},
       Strings{"allow-version", "allow-name", "allow-" + hyphen_stem(shell_version_command()),
               "allow-identifier", "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
               "allow-supports-multiple-windows"},
       {}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       Strings{"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"},
       {}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       Strings{"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"},
       {}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       Strings{"allow-new",
               "allow-append",
               "allow-prepend",
               "allow-insert",
               "allow-remove",
               "allow-remove-at",
               "allow-items",
               "allow-get",
               "allow-popup",
               "allow-create-default",
               "allow-set-as-app-menu",
               "allow-set-as-window-menu",
               "allow-text",
               "allow-set-text",
               "allow-is-enabled",
               "allow-set-enabled",
               "allow-set-accelerator",
               "allow-set-as-windows-menu-for-nsapp",
               "allow-set-as-help-menu-for-nsapp",
               "allow-is-checked",
               "allow-set-checked",
               "allow-set-icon"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       Strings{"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
               "allow-extname", "allow-basename", "allow-is-absolute"},
       {}},
      {"core:resources", {"close"}, Strings{"allow-close"}, {}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       Strings{"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
               "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
               "allow-set-icon-as-template", "allow-set-icon-with-as-template",
               "allow-set-show-menu-on-left-click"},
       {}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
        "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
        "webview_size"},
       Strings{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
               "allow-internal-toggle-devtools"},
       {}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       Strings{"allow-get-all-windows",    "allow-scale-factor",
               "allow-inner-position",     "allow-outer-position",
               "allow-inner-size",         "allow-outer-size",
               "allow-is-fullscreen",      "allow-is-minimized",
               "allow-is-maximized",       "allow-is-focused",
               "allow-is-decorated",       "allow-is-resizable",
               "allow-is-maximizable",     "allow-is-minimizable",
               "allow-is-closable",        "allow-is-visible",
               "allow-is-enabled",         "allow-title",
               "allow-current-monitor",    "allow-primary-monitor",
               "allow-monitor-from-point", "allow-available-monitors",
               "allow-cursor-position",    "allow-theme",
               "allow-is-always-on-top",   "allow-activity-name",
               "allow-scene-identifier",   "allow-internal-toggle-maximize"},
       {}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       Strings{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"},
       {"allow-default-urls"}},
      {"process", {"exit", "restart"}, Strings{"allow-exit", "allow-restart"}, {}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       Strings{"allow-check", "allow-download", "allow-install", "allow-download-and-install"},
       {}},
  };
}

// Worked example, core:event: 4 commands give 8 identifiers. allow-emit-to allows exactly
// "emit_to", under its underscored name, and denies nothing, and deny-emit-to mirrors it. The
// default's 4 members must match in order.
TEST(Manifests, PairManifestsHoldExactlyOneAllowAndOneDenyPerCommand) {
  for (const PairManifestCase& c : pair_manifest_cases()) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(manifests().contains(c.key));
    const acl::PermissionManifest& manifest = manifests().at(c.key);

    // std::set keeps the identifiers sorted and removes duplicates. The comparison below therefore
    // holds only if keys_of returns the permission keys in the same byte order.
    std::set<std::string> expected_ids(c.extra_permissions.begin(), c.extra_permissions.end());
    for (const std::string& command : c.commands) {
      const std::string stem = hyphen_stem(command);
      expected_ids.insert("allow-" + stem);
      expected_ids.insert("deny-" + stem);
      // An ASSERT here returns from the whole test, so a missing pair hides any failures in the
      // cases after it.
      ASSERT_TRUE(manifest.permissions.contains("allow-" + stem)) << command;
      ASSERT_TRUE(manifest.permissions.contains("deny-" + stem)) << command;
      const acl::Permission& allow = manifest.permissions.at("allow-" + stem);
      const acl::Permission& deny = manifest.permissions.at("deny-" + stem);
      // The identifier carries the hyphenated stem, while the command list keeps the original name
      // with underscores.
      EXPECT_EQ(allow.commands_allow, Strings{command});
      EXPECT_EQ(allow.commands_deny, Strings{});
      EXPECT_FALSE(allow.scope_allow.has_value());
      EXPECT_EQ(deny.commands_allow, Strings{});
      EXPECT_EQ(deny.commands_deny, Strings{command});
      EXPECT_FALSE(deny.scope_allow.has_value());
    }
    // Nothing beyond the pairs: an identifier made by the rule from an unknown command names nothing.
    EXPECT_EQ(keys_of(manifest.permissions), Strings(expected_ids.begin(), expected_ids.end()));
    // Pair manifests bundle only through their default and have no named sets.
    EXPECT_TRUE(manifest.permission_sets.empty());

    // The default must exist exactly when the case gives members. Dereferencing it below is
    // reached only after this has matched.
    ASSERT_EQ(manifest.default_permission.has_value(), c.default_members.has_value());
    if (c.default_members) {
      EXPECT_EQ(manifest.default_permission->permissions, *c.default_members);
    }
  }
}

// If the shell version command were spelled "version", hyphen_stem would give the same
// "allow-version" twice. The pair would then merge, and core:app would have 28 permissions instead
// of 30.
TEST(Manifests, ShellVersionCommandIsItsOwnCommand) {
  EXPECT_NE(kShellVersionCommand, "version");
  const acl::PermissionManifest& app = manifests().at("core:app");
  EXPECT_TRUE(app.permissions.contains("allow-version"));
  EXPECT_TRUE(app.permissions.contains("allow-" + hyphen_stem(shell_version_command())));
}

// For pair manifests, the permission count is 2 × commands + extras, e.g. opener: 3 × 2 + 1 = 7,
// and core:window: 78 × 2 = 156. fs is not a pair manifest, so its 140 is checked only here.
TEST(Manifests, PermissionCounts) {
  struct Count {
    std::string key;
    std::size_t permissions;
    std::size_t default_members;
  };
  const std::vector<Count> counts = {
      {"__app-acl__", 2, 0}, {"core", 0, 9},          {"core:app", 30, 8},      {"core:event", 8, 4},
      {"core:image", 10, 5}, {"core:menu", 44, 22},   {"core:path", 16, 8},     {"core:resources", 2, 1},
      {"core:tray", 24, 12}, {"core:webview", 36, 4}, {"core:window", 156, 28}, {"fs", 140, 3},
      {"opener", 7, 3},      {"process", 4, 2},       {"updater", 8, 4},
  };
  std::size_t core_modules = 0;
  for (const Count& c : counts) {
    const acl::PermissionManifest& manifest = manifests().at(c.key);
    EXPECT_EQ(manifest.permissions.size(), c.permissions) << c.key;
    EXPECT_EQ(manifest.default_permission ? manifest.default_permission->permissions.size() : 0,
              c.default_members)
        << c.key;
    // starts_with("core") also matches the "core" key itself, which adds 0. The sum is 30 + 8 + 10
    // + 44 + 16 + 2 + 24 + 36 = 170.
    if (c.key.starts_with("core") && c.key != "core:window") core_modules += manifest.permissions.size();
  }
  EXPECT_EQ(core_modules, 170u);
  EXPECT_EQ(manifests().at("core:window").permissions.size(), 156u);
}

// Maps each window command name to the "plugin:window|NAME" key that the core:window allow
// permissions expand to.
Strings window_keys(const Strings& commands) {
  Strings keys;
  for (const std::string& command : commands) keys.push_back("plugin:window|" + command);
  return keys;
}

TEST(Manifests, CoreDefaultGathersTheNineModuleDefaults) {
  // core:default reaches the module commands only through the nine nested defaults; it grants no
  // command directly.
  testing::Expansion core = expand(manifests(), {"core:default"});
  EXPECT_EQ(core.unresolved, Strings{});
  EXPECT_TRUE(core.denied.empty());
  EXPECT_TRUE(core.scope_entries.empty());

  std::size_t window_commands = 0;
  // Adding the bool from starts_with counts one for each window key.
  for (const std::string& key : core.allowed) window_commands += key.starts_with("plugin:window|");
  // allowed is a set, so this counts distinct keys. Each module's keys carry their own prefix, so
  // the module totals do not overlap.
  EXPECT_EQ(core.allowed.size() - window_commands, 64u);  // 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4
  EXPECT_EQ(window_commands, 28u);

  testing::Expansion window = expand(manifests(), {"core:window:default"});
  // Every key that the window default grants must also appear among the keys that core:default
  // grants.
  for (const std::string& key : window.allowed) EXPECT_TRUE(core.allowed.contains(key)) << key;
  EXPECT_TRUE(window.allowed.contains("plugin:window|internal_toggle_maximize"));
  // The window commands the app grants one by one, and two it never grants, are outside the bundle.
  for (const std::string& key : window_keys(
           {"set_title", "create", "center", "close", "destroy", "hide", "show", "set_focus", "set_size"})) {
    EXPECT_FALSE(window.allowed.contains(key)) << key;
  }
}

TEST(Manifests, SameIdentifierInTwoManifestsAllowsDifferentCommandKeys) {
  struct Shared {
    std::string identifier;
    Strings manifest_keys;
  };
  // Expanding one identifier in each listed manifest must give one distinct command key per
  // manifest, e.g. allow-new gives the image, menu and tray "new" keys. A shared key would shrink
  // the set below the manifest count, and extra keys would grow it.
  const std::vector<Shared> shared = {
      {"allow-new", {"core:image", "core:menu", "core:tray"}},
      {"allow-set-icon", {"core:menu", "core:tray", "core:window"}},
      {"allow-close", {"core:resources", "core:window"}},
      {"allow-set-title", {"core:tray", "core:window"}},
      {"allow-is-enabled", {"core:menu", "core:window"}},
      {"allow-set-enabled", {"core:menu", "core:window"}},
      {"allow-create", {"core:window", "fs"}},
      {"deny-create", {"core:window", "fs"}},
      {"allow-remove", {"core:menu", "fs"}},
      {"allow-size", {"core:image", "fs"}},
  };
  for (const Shared& s : shared) {
    std::set<std::string> keys;
    for (const std::string& manifest_key : s.manifest_keys) {
      testing::Expansion e = expand(manifests(), {manifest_key + ":" + s.identifier});
      EXPECT_EQ(e.unresolved, Strings{}) << manifest_key << ":" << s.identifier;
      keys.insert(e.allowed.begin(), e.allowed.end());
      // Denied keys are counted too, because deny-create contributes only to denied.
      keys.insert(e.denied.begin(), e.denied.end());
    }
    EXPECT_EQ(keys.size(), s.manifest_keys.size()) << s.identifier;
  }
}

TEST(Manifests, OpenerDefaultBringsCommandsAndUrlsFromSeparatePermissions) {
  const acl::PermissionManifest& opener = manifests().at("opener");
  // In opener, the URL list comes only from this scope permission, which names no command, while
  // allow-open-url names a command and carries no scope.
  const acl::Permission& urls = opener.permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_TRUE(urls.commands_deny.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  // Compared as a vector, so the entries must appear in this order.
  const std::vector<acl::Json> expected_urls = {
      acl::Json::object({{"url", "mailto:*"}}), acl::Json::object({{"url", "tel:*"}}),
      acl::Json::object({{"url", "http://*"}}), acl::Json::object({{"url", "https://*"}})};
  EXPECT_EQ(*urls.scope_allow, expected_urls);
  EXPECT_FALSE(opener.permissions.at("allow-open-url").scope_allow.has_value());

  testing::Expansion e = expand(manifests(), {"opener:default"});
  // open_path is not in the default but can still be granted through its own allow permission, as
  // the last check shows.
  EXPECT_EQ(e.allowed, (std::set<std::string>{"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}));
  EXPECT_TRUE(e.denied.empty());
  EXPECT_EQ(e.scope_entries, expected_urls);
  EXPECT_EQ(expand(manifests(), {"opener:allow-open-path"}).allowed,
            (std::set<std::string>{"plugin:opener|open_path"}));
}

}  // namespace
}  // namespace velkora::context
