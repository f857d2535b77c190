/*
 * Builds the application's permission set from constants. The manifests come from build_manifests.
 * Every allowed command gets the same window labels and three grants: one from the local origin
 * and one from each remote origin. The exists, mkdir and write_text_file commands of the fs plugin
 * also share a command scope limited to the Velkora folder in Downloads. The opener gets a global
 * URL scope, and each command scope, as well as the global scope, gets its own empty cache.
 */
#include "src/context/permissions.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "platform/acl/url_pattern.hpp"
#include "platform/util/diag.hpp"
#include "src/context/manifests.hpp"

namespace velkora::context {

namespace {

// The static_assert ties the part after "plugin:app|" to kShellVersionCommand, so the key and the
// header constant cannot drift apart.
constexpr std::string_view kShellVersionKey = "plugin:app|shell_version";
static_assert(kShellVersionKey.substr(std::string_view("plugin:app|").size()) == kShellVersionCommand);

// Every command the pages may call, by key, in key order. They are the commands allowed by the
// core defaults, core:webview allow-create-webview-window, core:window allow-center, -close,
// -destroy, -hide, -show, -set-focus and -set-size, fs allow-exists, -mkdir and -write-text-file,
// the opener, process and updater defaults, and allow-clear-sign-in-cookies; the unit tests
// resolve that list over the manifests and compare.
constexpr std::array<std::string_view, 112> kAllowedCommands = {
    "clear_sign_in_cookies",
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    kShellVersionKey,
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:fs|exists",
    "plugin:fs|mkdir",
    "plugin:fs|write_text_file",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:opener|reveal_item_in_dir",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|create_webview_window",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|center",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|destroy",
    "plugin:window|get_all_windows",
    "plugin:window|hide",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|set_focus",
    "plugin:window|set_size",
    "plugin:window|show",
    "plugin:window|theme",
    "plugin:window|title",
};

// True when each key sorts strictly before the next; empty and one-element arrays pass. A
// misplaced or repeated key fails the build, which also keeps the end-of-map hint used by
// build_permission_set accurate.
constexpr bool strictly_ascending(const auto& keys) {
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1] < keys[i])) return false;
  }
  return true;
}
static_assert(strictly_ascending(kAllowedCommands), "keys out of order or repeated");

// The window labels that every grant is limited to, turned into globs by window_patterns.
constexpr std::array<std::string_view, 3> kWindows = {"branches", "login", "main"};
// The origin itself and everything under it; this is the host and port that server_environment
// gives the server.
constexpr std::array<std::string_view, 2> kRemoteOrigins = {"http://127.0.0.1:3000",
                                                            "http://127.0.0.1:3000/*"};

// The file-system commands with a path scope of their own, and their scope ids.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 3> kScopedCommands = {{
    {"plugin:fs|exists", 1},
    {"plugin:fs|mkdir", 2},
    {"plugin:fs|write_text_file", 3},
}};
// The Velkora folder in the Downloads folder and the entries directly inside it.
constexpr std::array<std::string_view, 2> kDownloadPaths = {"$DOWNLOAD/Velkora", "$DOWNLOAD/Velkora/*"};
// The same four patterns that the opener manifest's allow-default-urls permission lists.
constexpr std::array<std::string_view, 4> kOpenerUrls = {"mailto:*", "tel:*", "http://*", "https://*"};

// One Glob for each label, in kWindows order; the vector is copied into every grant.
std::vector<acl::Glob> window_patterns() {
  std::vector<acl::Glob> windows;
  windows.reserve(kWindows.size());
  for (std::string_view label : kWindows) windows.emplace_back(std::string(label));
  return windows;
}

// Compiling either fails fatally or yields an origin that holds the source text and a shared
// compiled pattern.
acl::RemoteOrigin remote_origin(std::string_view source) {
  auto pattern = acl::compile_remote_pattern(source);
  // The sources are literals above; one that fails to compile is a defect of this file.
  if (!pattern) util::fatal("invalid built-in URL pattern " + std::string(source) + ": " + pattern.error());
  return acl::RemoteOrigin{std::string(source), std::make_shared<const acl::UrlPattern>(std::move(*pattern))};
}

// A linear search over three entries. Every other command gets nullopt, so its grants carry no
// command scope.
std::optional<std::uint64_t> scope_id_of(std::string_view key) {
  for (const auto& [scoped, id] : kScopedCommands) {
    if (scoped == key) return id;
  }
  return std::nullopt;
}

std::vector<acl::Json> entries(std::string_view field, std::span<const std::string_view> values) {
  std::vector<acl::Json> out;
  out.reserve(values.size());
  for (std::string_view value : values) out.push_back(acl::Json{{std::string(field), std::string(value)}});
  return out;
}

}  // namespace

acl::PermissionSet build_permission_set() {
  acl::PermissionSet set;
  set.manifests = build_manifests();

  // Each pattern is compiled once; the grants share it.
  std::vector<acl::RemoteOrigin> remotes;
  for (std::string_view source : kRemoteOrigins) remotes.push_back(remote_origin(source));
  const std::vector<acl::Glob> windows = window_patterns();

  // For example, plugin:fs|mkdir gets three grants, all with scope id 2 and the three window
  // globs: the first from the local origin, then one for each remote origin.
  for (std::string_view key : kAllowedCommands) {
    const std::optional<std::uint64_t> scope_id = scope_id_of(key);
    std::vector<acl::CommandGrant> grants;
    grants.reserve(1 + remotes.size());
    grants.push_back(acl::CommandGrant{scope_id, windows, {}, acl::LocalOrigin{}});
    for (const acl::RemoteOrigin& remote : remotes) {
      grants.push_back(acl::CommandGrant{scope_id, windows, {}, remote});
    }
    // kAllowedCommands is strictly ascending, so the end of the map is always the right insertion
    // point.
    set.allowed_commands.emplace_hint(set.allowed_commands.end(), std::string(key), std::move(grants));
  }

  // All three ids receive the same two download path entries and an empty second list.
  for (const auto& [key, id] : kScopedCommands) {
    set.command_scope.emplace(id, acl::ScopeGrant{entries("path", kDownloadPaths), {}});
  }
  set.global_scope.emplace("opener", acl::ScopeGrant{entries("url", kOpenerUrls), {}});

  // Runs after command_scope is filled, so there is exactly one cache for each command scope id.
  for (const auto& [id, scope] : set.command_scope) {
    set.command_scope_cache.emplace(id, std::make_unique<acl::ScopeCache>());
  }
  set.global_scope_cache = std::make_unique<acl::ScopeCache>();
  set.has_app_acl = true;
  return set;
}

}  // namespace velkora::context
