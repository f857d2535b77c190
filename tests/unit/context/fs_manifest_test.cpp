// The file-system plugin's manifest: identifiers, commands, directory scopes and bundles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "manifest_walk.hpp"
#include "src/context/manifests.hpp"

namespace velkora::context {
namespace {

using testing::expand;
using testing::keys_of;
using Strings = std::vector<std::string>;
using StringSet = std::set<std::string>;

// Builds every plugin's manifest once, on first use, and keeps the table for all tests in this
// file. expand is always handed this whole table.
const testing::Manifests& all() {
  static const testing::Manifests table = build_manifests();
  return table;
}

// The fs plugin's manifest, which the other helpers here read from.
const acl::PermissionManifest& fs() {
  return all().at("fs");
}

// Looks up one permission by id. Every caller names an id the listing test expects to exist.
const acl::Permission& permission(const std::string& id) {
  return fs().permissions.at(id);
}

// Turns path texts into scope entries of the form {"path": text}, keeping their order. This is the
// form in which each directory scope stores its entries.
std::vector<acl::Json> paths(const Strings& texts) {
  std::vector<acl::Json> entries;
  for (const std::string& text : texts) entries.push_back(acl::Json::object({{"path", text}}));
  return entries;
}

// Prefixes each command with plugin:fs|, the form in which expand reports allowed and denied
// commands.
Strings fs_keys(const Strings& commands) {
  Strings keys;
  for (const std::string& command : commands) keys.push_back("plugin:fs|" + command);
  return keys;
}

// The same keys as a set, so they can be compared with expand's allowed set regardless of order.
StringSet fs_key_set(const Strings& commands) {
  Strings keys = fs_keys(commands);
  return StringSet(keys.begin(), keys.end());
}

// The 25 directory names in byte order. Each one has plain, -index and -recursive scope
// permissions and six allow-<dir>- bundles. app is the one whose scopes cover several folders.
const Strings kDirectories = {"app",      "appcache",  "appconfig", "appdata",  "applocaldata",
                              "applog",   "audio",     "cache",     "config",   "data",
                              "desktop",  "document",  "download",  "exe",      "font",
                              "home",     "localdata", "log",       "picture",  "public",
                              "resource", "runtime",   "temp",      "template", "video"};

// Compares the full key list, so any added, removed or renamed permission fails here. The keys
// come in byte order, and '-' (0x2D) sorts before letters. So scope-app, scope-app-index and
// scope-app-recursive all come before scope-appcache, and a prefix such as allow-read comes before
// allow-read-dir.
TEST(FsManifest, EveryPermissionIdentifierInByteOrder) {
  // 140 ids: 27 allow-<command>, 27 deny-<command>, two deny-webview-data placeholders, eight
  // access groups, the bare scope placeholder, and three scope forms for each of the 25
  // directories.
  EXPECT_EQ(keys_of(fs().permissions), (Strings{"allow-copy-file",
                                                "allow-create",
                                                "allow-exists",
                                                "allow-fstat",
                                                "allow-ftruncate",
                                                "allow-lstat",
                                                "allow-mkdir",
                                                "allow-open",
                                                "allow-read",
                                                "allow-read-dir",
                                                "allow-read-file",
                                                "allow-read-text-file",
                                                "allow-read-text-file-lines",
                                                "allow-read-text-file-lines-next",
                                                "allow-remove",
                                                "allow-rename",
                                                "allow-seek",
                                                "allow-size",
                                                "allow-start-accessing-security-scoped-resource",
                                                "allow-stat",
                                                "allow-stop-accessing-security-scoped-resource",
                                                "allow-truncate",
                                                "allow-unwatch",
                                                "allow-watch",
                                                "allow-write",
                                                "allow-write-file",
                                                "allow-write-text-file",
                                                "create-app-specific-dirs",
                                                "deny-copy-file",
                                                "deny-create",
                                                "deny-exists",
                                                "deny-fstat",
                                                "deny-ftruncate",
                                                "deny-lstat",
                                                "deny-mkdir",
                                                "deny-open",
                                                "deny-read",
                                                "deny-read-dir",
                                                "deny-read-file",
                                                "deny-read-text-file",
                                                "deny-read-text-file-lines",
                                                "deny-read-text-file-lines-next",
                                                "deny-remove",
                                                "deny-rename",
                                                "deny-seek",
                                                "deny-size",
                                                "deny-start-accessing-security-scoped-resource",
                                                "deny-stat",
                                                "deny-stop-accessing-security-scoped-resource",
                                                "deny-truncate",
                                                "deny-unwatch",
                                                "deny-watch",
                                                "deny-webview-data-linux",
                                                "deny-webview-data-windows",
                                                "deny-write",
                                                "deny-write-file",
                                                "deny-write-text-file",
                                                "read-all",
                                                "read-app-specific-dirs-recursive",
                                                "read-dirs",
                                                "read-files",
                                                "read-meta",
                                                "scope",
                                                "scope-app",
                                                "scope-app-index",
                                                "scope-app-recursive",
                                                "scope-appcache",
                                                "scope-appcache-index",
                                                "scope-appcache-recursive",
                                                "scope-appconfig",
                                                "scope-appconfig-index",
                                                "scope-appconfig-recursive",
                                                "scope-appdata",
                                                "scope-appdata-index",
                                                "scope-appdata-recursive",
                                                "scope-applocaldata",
                                                "scope-applocaldata-index",
                                                "scope-applocaldata-recursive",
                                                "scope-applog",
                                                "scope-applog-index",
                                                "scope-applog-recursive",
                                                "scope-audio",
                                                "scope-audio-index",
                                                "scope-audio-recursive",
                                                "scope-cache",
                                                "scope-cache-index",
                                                "scope-cache-recursive",
                                                "scope-config",
                                                "scope-config-index",
                                                "scope-config-recursive",
                                                "scope-data",
                                                "scope-data-index",
                                                "scope-data-recursive",
                                                "scope-desktop",
                                                "scope-desktop-index",
                                                "scope-desktop-recursive",
                                                "scope-document",
                                                "scope-document-index",
                                                "scope-document-recursive",
                                                "scope-download",
                                                "scope-download-index",
                                                "scope-download-recursive",
                                                "scope-exe",
                                                "scope-exe-index",
                                                "scope-exe-recursive",
                                                "scope-font",
                                                "scope-font-index",
                                                "scope-font-recursive",
                                                "scope-home",
                                                "scope-home-index",
                                                "scope-home-recursive",
                                                "scope-localdata",
                                                "scope-localdata-index",
                                                "scope-localdata-recursive",
                                                "scope-log",
                                                "scope-log-index",
                                                "scope-log-recursive",
                                                "scope-picture",
                                                "scope-picture-index",
                                                "scope-picture-recursive",
                                                "scope-public",
                                                "scope-public-index",
                                                "scope-public-recursive",
                                                "scope-resource",
                                                "scope-resource-index",
                                                "scope-resource-recursive",
                                                "scope-runtime",
                                                "scope-runtime-index",
                                                "scope-runtime-recursive",
                                                "scope-temp",
                                                "scope-temp-index",
                                                "scope-temp-recursive",
                                                "scope-template",
                                                "scope-template-index",
                                                "scope-template-recursive",
                                                "scope-video",
                                                "scope-video-index",
                                                "scope-video-recursive",
                                                "write-all",
                                                "write-files"}));
}

// 151 bundles: six for each of the 25 directories, plus deny-default. allow-app- bundles come
// before allow-appcache- ones for the same byte-order reason as in the permission list.
TEST(FsManifest, EveryBundleIdentifierInByteOrder) {
  EXPECT_EQ(keys_of(fs().permission_sets), (Strings{"allow-app-meta",
                                                    "allow-app-meta-recursive",
                                                    "allow-app-read",
                                                    "allow-app-read-recursive",
                                                    "allow-app-write",
                                                    "allow-app-write-recursive",
                                                    "allow-appcache-meta",
                                                    "allow-appcache-meta-recursive",
                                                    "allow-appcache-read",
                                                    "allow-appcache-read-recursive",
                                                    "allow-appcache-write",
                                                    "allow-appcache-write-recursive",
                                                    "allow-appconfig-meta",
                                                    "allow-appconfig-meta-recursive",
                                                    "allow-appconfig-read",
                                                    "allow-appconfig-read-recursive",
                                                    "allow-appconfig-write",
                                                    "allow-appconfig-write-recursive",
                                                    "allow-appdata-meta",
                                                    "allow-appdata-meta-recursive",
                                                    "allow-appdata-read",
                                                    "allow-appdata-read-recursive",
                                                    "allow-appdata-write",
                                                    "allow-appdata-write-recursive",
                                                    "allow-applocaldata-meta",
                                                    "allow-applocaldata-meta-recursive",
                                                    "allow-applocaldata-read",
                                                    "allow-applocaldata-read-recursive",
                                                    "allow-applocaldata-write",
                                                    "allow-applocaldata-write-recursive",
                                                    "allow-applog-meta",
                                                    "allow-applog-meta-recursive",
                                                    "allow-applog-read",
                                                    "allow-applog-read-recursive",
                                                    "allow-applog-write",
                                                    "allow-applog-write-recursive",
                                                    "allow-audio-meta",
                                                    "allow-audio-meta-recursive",
                                                    "allow-audio-read",
                                                    "allow-audio-read-recursive",
                                                    "allow-audio-write",
                                                    "allow-audio-write-recursive",
                                                    "allow-cache-meta",
                                                    "allow-cache-meta-recursive",
                                                    "allow-cache-read",
                                                    "allow-cache-read-recursive",
                                                    "allow-cache-write",
                                                    "allow-cache-write-recursive",
                                                    "allow-config-meta",
                                                    "allow-config-meta-recursive",
                                                    "allow-config-read",
                                                    "allow-config-read-recursive",
                                                    "allow-config-write",
                                                    "allow-config-write-recursive",
                                                    "allow-data-meta",
                                                    "allow-data-meta-recursive",
                                                    "allow-data-read",
                                                    "allow-data-read-recursive",
                                                    "allow-data-write",
                                                    "allow-data-write-recursive",
                                                    "allow-desktop-meta",
                                                    "allow-desktop-meta-recursive",
                                                    "allow-desktop-read",
                                                    "allow-desktop-read-recursive",
                                                    "allow-desktop-write",
                                                    "allow-desktop-write-recursive",
                                                    "allow-document-meta",
                                                    "allow-document-meta-recursive",
                                                    "allow-document-read",
                                                    "allow-document-read-recursive",
                                                    "allow-document-write",
                                                    "allow-document-write-recursive",
                                                    "allow-download-meta",
                                                    "allow-download-meta-recursive",
                                                    "allow-download-read",
                                                    "allow-download-read-recursive",
                                                    "allow-download-write",
                                                    "allow-download-write-recursive",
                                                    "allow-exe-meta",
                                                    "allow-exe-meta-recursive",
                                                    "allow-exe-read",
                                                    "allow-exe-read-recursive",
                                                    "allow-exe-write",
                                                    "allow-exe-write-recursive",
                                                    "allow-font-meta",
                                                    "allow-font-meta-recursive",
                                                    "allow-font-read",
                                                    "allow-font-read-recursive",
                                                    "allow-font-write",
                                                    "allow-font-write-recursive",
                                                    "allow-home-meta",
                                                    "allow-home-meta-recursive",
                                                    "allow-home-read",
                                                    "allow-home-read-recursive",
                                                    "allow-home-write",
                                                    "allow-home-write-recursive",
                                                    "allow-localdata-meta",
                                                    "allow-localdata-meta-recursive",
                                                    "allow-localdata-read",
                                                    "allow-localdata-read-recursive",
                                                    "allow-localdata-write",
                                                    "allow-localdata-write-recursive",
                                                    "allow-log-meta",
                                                    "allow-log-meta-recursive",
                                                    "allow-log-read",
                                                    "allow-log-read-recursive",
                                                    "allow-log-write",
                                                    "allow-log-write-recursive",
                                                    "allow-picture-meta",
                                                    "allow-picture-meta-recursive",
                                                    "allow-picture-read",
                                                    "allow-picture-read-recursive",
                                                    "allow-picture-write",
                                                    "allow-picture-write-recursive",
                                                    "allow-public-meta",
                                                    "allow-public-meta-recursive",
                                                    "allow-public-read",
                                                    "allow-public-read-recursive",
                                                    "allow-public-write",
                                                    "allow-public-write-recursive",
                                                    "allow-resource-meta",
                                                    "allow-resource-meta-recursive",
                                                    "allow-resource-read",
                                                    "allow-resource-read-recursive",
                                                    "allow-resource-write",
                                                    "allow-resource-write-recursive",
                                                    "allow-runtime-meta",
                                                    "allow-runtime-meta-recursive",
                                                    "allow-runtime-read",
                                                    "allow-runtime-read-recursive",
                                                    "allow-runtime-write",
                                                    "allow-runtime-write-recursive",
                                                    "allow-temp-meta",
                                                    "allow-temp-meta-recursive",
                                                    "allow-temp-read",
                                                    "allow-temp-read-recursive",
                                                    "allow-temp-write",
                                                    "allow-temp-write-recursive",
                                                    "allow-template-meta",
                                                    "allow-template-meta-recursive",
                                                    "allow-template-read",
                                                    "allow-template-read-recursive",
                                                    "allow-template-write",
                                                    "allow-template-write-recursive",
                                                    "allow-video-meta",
                                                    "allow-video-meta-recursive",
                                                    "allow-video-read",
                                                    "allow-video-read-recursive",
                                                    "allow-video-write",
                                                    "allow-video-write-recursive",
                                                    "deny-default"}));
}

TEST(FsManifest, DefaultBundleAllowsTheAppFoldersWithoutAnyPath) {
  ASSERT_TRUE(fs().default_permission.has_value());
  // The default bundle names two access groups and deny-default, in that order. It references no
  // scope permission directly.
  EXPECT_EQ(fs().default_permission->permissions,
            (Strings{"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}));

  // Expanding fs:default follows the bundle to its three members. unresolved would list any
  // referenced id that was not found, and it must stay empty.
  testing::Expansion e = expand(all(), {"fs:default"});
  EXPECT_EQ(e.unresolved, Strings{});
  // The two scope-permission names ride along as names, not as scopes.
  EXPECT_EQ(e.allowed,
            fs_key_set({"mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
                        "read_text_file_lines_next", "exists", "scope-app-index", "scope-app-recursive"}));
  // deny-default expands to two empty placeholders, so nothing is denied.
  EXPECT_TRUE(e.denied.empty());
  // scope-app-index and scope-app-recursive appear only as entries of commands_allow and are never
  // followed as permissions, so none of their paths are added.
  EXPECT_TRUE(e.scope_entries.empty());
}

TEST(FsManifest, CommandPermissionsFollowTheRuleExceptTwoAllows) {
  // All 27 commands in byte order. Each one must have both an allow- and a deny- permission.
  const Strings commands = {"copy_file",
                            "create",
                            "exists",
                            "fstat",
                            "ftruncate",
                            "lstat",
                            "mkdir",
                            "open",
                            "read",
                            "read_dir",
                            "read_file",
                            "read_text_file",
                            "read_text_file_lines",
                            "read_text_file_lines_next",
                            "remove",
                            "rename",
                            "seek",
                            "size",
                            "start_accessing_security_scoped_resource",
                            "stat",
                            "stop_accessing_security_scoped_resource",
                            "truncate",
                            "unwatch",
                            "watch",
                            "write",
                            "write_file",
                            "write_text_file"};
  for (const std::string& command : commands) {
    std::string stem = command;
    // Ids use hyphens where command names use underscores, so read_text_file_lines_next becomes
    // allow-read-text-file-lines-next.
    std::ranges::replace(stem, '_', '-');
    const acl::Permission& allow = permission("allow-" + stem);
    const acl::Permission& deny = permission("deny-" + stem);
    // Two exceptions: allow-write-file also allows open and write, and allow-read-text-file-lines
    // also allows read_text_file_lines_next. Every other allow permission names only its own
    // command, first.
    if (command == "write_file") {
      EXPECT_EQ(allow.commands_allow, (Strings{"write_file", "open", "write"}));
    } else if (command == "read_text_file_lines") {
      EXPECT_EQ(allow.commands_allow, (Strings{"read_text_file_lines", "read_text_file_lines_next"}));
    } else {
      EXPECT_EQ(allow.commands_allow, Strings{command});
    }
    // No allow permission denies anything, and no deny permission allows anything.
    EXPECT_EQ(allow.commands_deny, Strings{}) << command;
    EXPECT_EQ(deny.commands_allow, Strings{}) << command;
    EXPECT_EQ(deny.commands_deny, Strings{command});  // the deny twins of the two exceptions included
    // None of these 54 permissions carries a scope. Paths come only from the scope- permissions.
    EXPECT_FALSE(allow.scope_allow.has_value()) << command;
    EXPECT_FALSE(deny.scope_allow.has_value()) << command;
  }
}

TEST(FsManifest, AccessGroupsAllowTheirNamesInOrder) {
  struct Group {
    std::string id;
    Strings allowed;
  };
  // Compared as vectors, so the order of names is checked too. read-all holds everything in
  // read-files and read-dirs plus watch and unwatch. read-meta is read-dirs plus size. write-all
  // is write-files plus mkdir.
  const std::vector<Group> groups = {
      {"read-all",
       {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"}},
      {"read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"}},
      {"read-files",
       {"read_file", "read", "open", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
        "seek", "stat", "lstat", "fstat", "exists"}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}},
      {"write-all",
       {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"}},
      {"create-app-specific-dirs", {"mkdir", "scope-app-index"}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next",
        "exists", "scope-app-recursive"}},
  };
  // The last two groups list scope permission names among their commands. This test only checks
  // the lists; the default bundle test shows what expand does with those names.
  for (const Group& g : groups) {
    EXPECT_EQ(permission(g.id).commands_allow, g.allowed) << g.id;
    EXPECT_EQ(permission(g.id).commands_deny, Strings{}) << g.id;
    EXPECT_FALSE(permission(g.id).scope_allow.has_value()) << g.id;
  }
}

TEST(FsManifest, EmptyPlaceholdersHoldNothing) {
  // scope and the two deny-webview-data ids carry no commands, no scope and no platform
  // restriction.
  for (const std::string id : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
    EXPECT_EQ(permission(id).commands_allow, Strings{}) << id;
    EXPECT_EQ(permission(id).commands_deny, Strings{}) << id;
    EXPECT_FALSE(permission(id).scope_allow.has_value()) << id;
    EXPECT_FALSE(permission(id).platforms.has_value()) << id;
  }
  // deny-default holds only the two webview placeholders, so expanding it gives nothing allowed,
  // denied or scoped, and nothing unresolved.
  EXPECT_EQ(fs().permission_sets.at("deny-default").permissions,
            (Strings{"deny-webview-data-linux", "deny-webview-data-windows"}));
  testing::Expansion e = expand(all(), {"fs:deny-default"});
  EXPECT_EQ(e.unresolved, Strings{});
  EXPECT_TRUE(e.allowed.empty());
  EXPECT_TRUE(e.denied.empty());
  EXPECT_TRUE(e.scope_entries.empty());
}

TEST(FsManifest, AppScopesKeepTheFolderOrder) {
  EXPECT_EQ(permission("scope-app").scope_allow,
            paths({"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
                   "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}));
  EXPECT_EQ(permission("scope-app-index").scope_allow,
            paths({"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
  EXPECT_EQ(permission("scope-app-recursive").scope_allow,
            paths({"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
                   "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}));
}

TEST(FsManifest, SingleDirectoryScopesUseTheUpperCaseVariable) {
  struct Case {
    std::string id;
    Strings entries;
  };
  // Spot checks with literal expected values, which do not depend on the upper-casing done in the
  // loop below.
  const std::vector<Case> spot_checks = {
      {"scope-download-recursive", {"$DOWNLOAD", "$DOWNLOAD/**"}},
      {"scope-home", {"$HOME", "$HOME/*"}},
      {"scope-home-index", {"$HOME"}},
      {"scope-exe", {"$EXE", "$EXE/*"}},
      {"scope-applocaldata-index", {"$APPLOCALDATA"}},
  };
  for (const Case& c : spot_checks) EXPECT_EQ(permission(c.id).scope_allow, paths(c.entries)) << c.id;

  for (const std::string& dir : kDirectories) {
    // app is skipped because its scopes cover five folders and are checked above.
    if (dir == "app") continue;
    std::string variable = "$" + dir;
    // The lambda takes unsigned char so toupper never receives a negative value. For example,
    // download becomes $DOWNLOAD.
    std::ranges::transform(variable, variable.begin(), [](unsigned char ch) { return std::toupper(ch); });
    EXPECT_EQ(permission("scope-" + dir).scope_allow, paths({variable, variable + "/*"})) << dir;
    EXPECT_EQ(permission("scope-" + dir + "-index").scope_allow, paths({variable})) << dir;
    EXPECT_EQ(permission("scope-" + dir + "-recursive").scope_allow, paths({variable, variable + "/**"}))
        << dir;
  }
}

TEST(FsManifest, ScopeEntriesOnlyInDirectoryScopes) {
  std::size_t entries = 0;
  std::size_t holders = 0;
  // Walks every permission and keeps only those that have a scope_allow.
  for (const auto& [id, p] : fs().permissions) {
    if (!p.scope_allow) continue;
    ++holders;
    // Every holder of a scope must be a scope- permission and must list no commands.
    EXPECT_TRUE(id.starts_with("scope-")) << id;
    EXPECT_TRUE(p.commands_allow.empty() && p.commands_deny.empty()) << id;
    for (const acl::Json& entry : *p.scope_allow) {
      ASSERT_TRUE(entry.is_object()) << id;
      // Each entry must be an object with exactly one member, path, holding a string.
      EXPECT_EQ(entry.size(), 1u) << id;
      EXPECT_TRUE(entry.contains("path") && entry["path"].is_string()) << id;
    }
    entries += p.scope_allow->size();
  }
  // 75 holders: three for each of 25 directories, since the bare scope placeholder has none. 145
  // entries: the app forms give 10 + 5 + 10 = 25, and each of the other 24 directories gives 2 + 1
  // + 2 = 5, adding 120.
  EXPECT_EQ(holders, 75u);
  EXPECT_EQ(entries, 145u);
}

TEST(FsManifest, DirectoryBundlesPairAccessWithTheRightScopeForm) {
  for (const std::string& dir : kDirectories) {
    const std::string scope = "scope-" + dir;
    // For each directory, meta bundles pair with read-meta, read bundles with read-all and write
    // bundles with write-all. The recursive variants take the -recursive scope, and plain read and
    // write take the plain scope.
    const std::vector<std::pair<std::string, Strings>> bundles = {
        {"-meta", {"read-meta", scope + "-index"}},  // index form, not the plain one
        {"-meta-recursive", {"read-meta", scope + "-recursive"}},
        {"-read", {"read-all", scope}},
        {"-read-recursive", {"read-all", scope + "-recursive"}},
        {"-write", {"write-all", scope}},
        {"-write-recursive", {"write-all", scope + "-recursive"}},
    };
    for (const auto& [suffix, members] : bundles) {
      const std::string id = "allow-" + dir + suffix;
      ASSERT_TRUE(fs().permission_sets.contains(id)) << id;
      // Compared as vectors, so the access group must come before the scope.
      EXPECT_EQ(fs().permission_sets.at(id).permissions, members) << id;
    }
  }
  // The two expansions show what the index form does: home meta gets only the folder itself, while
  // home read also gets its direct contents.
  testing::Expansion home_meta = expand(all(), {"fs:allow-home-meta"});
  EXPECT_EQ(home_meta.scope_entries, paths({"$HOME"}));
  testing::Expansion home_read = expand(all(), {"fs:allow-home-read"});
  EXPECT_EQ(home_read.scope_entries, paths({"$HOME", "$HOME/*"}));
}

TEST(FsManifest, SizeIsAllowedByMetaAccessOnly) {
  StringSet allowing_size;
  // Collects every permission whose commands_allow includes size.
  for (const auto& [id, p] : fs().permissions) {
    if (std::ranges::find(p.commands_allow, "size") != p.commands_allow.end()) allowing_size.insert(id);
  }
  // Only allow-size and read-meta list size. read-all, read-files and read-dirs do not.
  EXPECT_EQ(allowing_size, (StringSet{"allow-size", "read-meta"}));

  // Every bundle other than deny-default must allow size exactly when it is a meta bundle, since
  // only meta bundles pull in read-meta.
  for (const auto& [id, bundle] : fs().permission_sets) {
    if (id == "deny-default") continue;
    // Both suffixes are tested because -meta-recursive does not end in -meta.
    const bool meta = id.ends_with("-meta") || id.ends_with("-meta-recursive");
    EXPECT_EQ(expand(all(), {"fs:" + id}).allowed.contains("plugin:fs|size"), meta) << id;
  }
}

}  // namespace
}  // namespace velkora::context
