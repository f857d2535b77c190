// What the application's granted permissions add up to over this manifest table.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "manifest_walk.hpp"
#include "src/context/manifests.hpp"
#include "src/context/permissions.hpp"

namespace velkora::context {
namespace {

using Strings = std::vector<std::string>;
using StringSet = std::set<std::string>;

// Built once on first use and shared by every test in this binary. The function-local static is
// initialised thread-safely.
const testing::Manifests& manifests() {
  static const testing::Manifests table = build_manifests();
  return table;
}

// The identifiers the application grants its windows.
const Strings kGranted = {
    "core:default",
    "core:webview:allow-create-webview-window",
    "core:window:allow-center",
    "core:window:allow-close",
    "core:window:allow-destroy",
    "core:window:allow-hide",
    "core:window:allow-show",
    "core:window:allow-set-focus",
    "core:window:allow-set-size",
    "fs:allow-exists",
    "fs:allow-mkdir",
    "fs:allow-write-text-file",
    "opener:default",
    "process:default",
    "updater:default",
    "__app-acl__:allow-clear-sign-in-cookies",
};

// Builds keys of the form plugin:<module>|<command>, for example plugin:fs|mkdir. The counts per
// module are app 8, event 4, fs 3, image 5, menu 22, opener 2, path 8, process 2, resources 1,
// tray 12, updater 4, webview 5 and window 35, for 111 keys, plus one more added below.
StringSet expected_allowed() {
  const std::vector<std::pair<std::string, Strings>> modules = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", std::string(kShellVersionCommand)}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"exists", "mkdir", "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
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
        "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
        "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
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
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_focus",
        "set_size",
        "show",
        "theme",
        "title"}},
  };
  // The application's own command carries no plugin: prefix. It brings the total to 112, so
  // kShellVersionCommand must differ from the other seven app names for the size check to hold.
  StringSet keys = {"clear_sign_in_cookies"};
  for (const auto& [module, commands] : modules) {
    for (const std::string& command : commands) keys.insert("plugin:" + module + "|" + command);
  }
  return keys;
}

TEST(GrantedCommands, GrantsAddUpToTheHundredAndTwelveCommands) {
  // expand resolves the granted identifiers against the manifest table into allowed keys, denied
  // keys, unresolved identifiers and scope entries.
  testing::Expansion e = testing::expand(manifests(), kGranted);
  // Compared with an empty vector rather than checked for emptiness, so a failure prints the
  // unresolved identifiers.
  EXPECT_EQ(e.unresolved, Strings{});
  EXPECT_TRUE(e.denied.empty());
  // Checking the count first gives a short message before the full set comparison.
  EXPECT_EQ(e.allowed.size(), 112u);
  EXPECT_EQ(e.allowed, expected_allowed());
  // The only scope entries granted are the opener's URLs; they name no command.
  const std::vector<acl::Json> urls = {
      acl::Json::object({{"url", "mailto:*"}}), acl::Json::object({{"url", "tel:*"}}),
      acl::Json::object({{"url", "http://*"}}), acl::Json::object({{"url", "https://*"}})};
  // A vector comparison, so the order of the four URL entries matters as well as their content.
  EXPECT_EQ(e.scope_entries, urls);
}

TEST(GrantedCommands, CoreModulesOutsideWindowGiveSixtyFive) {
  testing::Expansion e = testing::expand(manifests(), kGranted);
  std::size_t core_modules = 0;
  // 8 + 4 + 5 + 22 + 8 + 1 + 12 + 5 = 65, from app, event, image, menu, path, resources, tray and
  // webview in the expected set.
  for (const std::string module : {"app", "event", "image", "menu", "path", "resources", "tray", "webview"}) {
    // Each bool adds 0 or 1. The trailing "|" keeps one module name from matching another that
    // merely starts with it.
    for (const std::string& key : e.allowed) core_modules += key.starts_with("plugin:" + module + "|");
  }
  EXPECT_EQ(core_modules, 65u);
}

TEST(GrantedCommands, CommandsLeftClosed) {
  const StringSet allowed = testing::expand(manifests(), kGranted).allowed;
  const Strings closed = {
      // outside every default bundle of the app and web-view modules
      "plugin:app|app_hide", "plugin:app|app_show", "plugin:app|default_window_icon",
      "plugin:app|fetch_data_store_identifiers", "plugin:app|remove_data_store", "plugin:app|set_app_theme",
      "plugin:app|set_dock_visibility", "plugin:webview|clear_all_browsing_data",
      "plugin:webview|create_webview", "plugin:webview|print", "plugin:webview|reparent",
      "plugin:webview|set_webview_auto_resize", "plugin:webview|set_webview_background_color",
      "plugin:webview|set_webview_focus", "plugin:webview|set_webview_position",
      "plugin:webview|set_webview_size", "plugin:webview|set_webview_zoom", "plugin:webview|webview_close",
      "plugin:webview|webview_hide", "plugin:webview|webview_show",
      // window commands neither in its default bundle nor granted one by one
      "plugin:window|create", "plugin:window|set_title", "plugin:window|maximize",
      // plugins: registered but not granted
      "plugin:opener|open_path", "plugin:fs|read_text_file", "plugin:fs|write_file",
      "plugin:fs|scope-app-index"};
  // Each key is reported by name, so one stray grant does not hide the others.
  for (const std::string& key : closed) EXPECT_FALSE(allowed.contains(key)) << key;
}

}  // namespace
}  // namespace velkora::context
