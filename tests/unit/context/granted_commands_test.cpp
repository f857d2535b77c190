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

// The keys the permission set admits: the context's own table of allowed commands.
StringSet allowed_by_the_permission_set() {
  StringSet keys;
  for (const auto& [key, grants] : build_permission_set().allowed_commands) keys.insert(key);
  return keys;
}

// The permission set's table of allowed commands is what its grants resolve to over the manifests.
TEST(GrantedCommands, GrantsAddUpToThePermissionSetsCommands) {
  testing::Expansion e = testing::expand(manifests(), kGranted);
  EXPECT_EQ(e.unresolved, Strings{});
  EXPECT_TRUE(e.denied.empty());
  EXPECT_EQ(e.allowed.size(), 112u);
  EXPECT_EQ(e.allowed, allowed_by_the_permission_set());
  // The only scope entries granted are the opener's URLs; they name no command.
  const std::vector<acl::Json> urls = {
      acl::Json::object({{"url", "mailto:*"}}), acl::Json::object({{"url", "tel:*"}}),
      acl::Json::object({{"url", "http://*"}}), acl::Json::object({{"url", "https://*"}})};
  EXPECT_EQ(e.scope_entries, urls);
}

TEST(GrantedCommands, CoreModulesOutsideWindowGiveSixtyFive) {
  testing::Expansion e = testing::expand(manifests(), kGranted);
  std::size_t core_modules = 0;
  for (const std::string module : {"app", "event", "image", "menu", "path", "resources", "tray", "webview"}) {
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
  for (const std::string& key : closed) EXPECT_FALSE(allowed.contains(key)) << key;
}

}  // namespace
}  // namespace velkora::context
