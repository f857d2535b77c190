// The file-system plugin's manifest, generated from its tables of commands and base directories.
#include "src/context/manifest_builders.hpp"

namespace velkora::context::detail {

namespace {

// The commands of the plugin, in alphabetical order; add_command_permissions makes one allow- and
// one deny- permission for each entry.
constexpr std::string_view kFsCommands[] = {
    "copy_file",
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
    "write_text_file",
};

// One base directory: its name becomes part of the scope-{name} and allow-{name}-… identifiers,
// and its variables become the path entries of its three scope permissions.
struct BaseDirectory {
  std::string_view name;
  std::span<const std::string_view> variables;  // path variables, in the order their entries are written
};

// `app` stands for the five application folders, in this order (not alphabetical).
constexpr std::string_view kAppVariables[] = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE",
                                              "$APPLOG"};
// Listed in the alphabetical order of the directory names in kBaseDirectories, so entry i belongs
// to the row after "app" at position i. For example, index 5, "$AUDIO", belongs to "audio".
constexpr std::string_view kSingleVariables[] = {
    "$APPCACHE", "$APPCONFIG", "$APPDATA",  "$APPLOCALDATA", "$APPLOG",  "$AUDIO", "$CACHE",    "$CONFIG",
    "$DATA",     "$DESKTOP",   "$DOCUMENT", "$DOWNLOAD",     "$EXE",     "$FONT",  "$HOME",     "$LOCALDATA",
    "$LOG",      "$PICTURE",   "$PUBLIC",   "$RESOURCE",     "$RUNTIME", "$TEMP",  "$TEMPLATE", "$VIDEO",
};
// The fixed extent of 24 lets each subspan<Offset, 1> below be checked when compiling, so an
// offset past 23 does not build.
constexpr std::span<const std::string_view, 24> kSingles{kSingleVariables};

// Twenty-five rows: "app" with its five variables, then one row for each single variable. Each row
// yields three scope permissions and six bundles.
constexpr BaseDirectory kBaseDirectories[] = {
    {"app", kAppVariables},
    {"appcache", kSingles.subspan<0, 1>()},
    {"appconfig", kSingles.subspan<1, 1>()},
    {"appdata", kSingles.subspan<2, 1>()},
    {"applocaldata", kSingles.subspan<3, 1>()},
    {"applog", kSingles.subspan<4, 1>()},
    {"audio", kSingles.subspan<5, 1>()},
    {"cache", kSingles.subspan<6, 1>()},
    {"config", kSingles.subspan<7, 1>()},
    {"data", kSingles.subspan<8, 1>()},
    {"desktop", kSingles.subspan<9, 1>()},
    {"document", kSingles.subspan<10, 1>()},
    {"download", kSingles.subspan<11, 1>()},
    {"exe", kSingles.subspan<12, 1>()},
    {"font", kSingles.subspan<13, 1>()},
    {"home", kSingles.subspan<14, 1>()},
    {"localdata", kSingles.subspan<15, 1>()},
    {"log", kSingles.subspan<16, 1>()},
    {"picture", kSingles.subspan<17, 1>()},
    {"public", kSingles.subspan<18, 1>()},
    {"resource", kSingles.subspan<19, 1>()},
    {"runtime", kSingles.subspan<20, 1>()},
    {"temp", kSingles.subspan<21, 1>()},
    {"template", kSingles.subspan<22, 1>()},
    {"video", kSingles.subspan<23, 1>()},
};

// One scope entry of the form {"path": path}.
acl::Json path_entry(std::string path) {
  acl::Json entry = acl::Json::object();
  entry["path"] = std::move(path);
  return entry;
}

// What `allow-{cmd}` allows: the command alone, except for two that also open their companions.
std::vector<std::string> allowed_by_command_permission(std::string_view command) {
  // Only the allow- side is widened this way: add_command_permissions gives each deny- permission
  // just its own command.
  if (command == "read_text_file_lines") return {"read_text_file_lines", "read_text_file_lines_next"};
  if (command == "write_file") return {"write_file", "open", "write"};
  return one_command(command);
}

// Two passes over kFsCommands: first every allow- permission, then every deny- permission, each
// added through insert_once under the identifier that identifier_for builds.
void add_command_permissions(std::map<std::string, acl::Permission>& permissions) {
  for (std::string_view command : kFsCommands) {
    std::string id = identifier_for("allow-", command);
    insert_once(permissions, id, allowing(id, allowed_by_command_permission(command)));
  }
  for (std::string_view command : kFsCommands) {
    std::string id = identifier_for("deny-", command);
    insert_once(permissions, id, denying(id, one_command(command)));
  }
}

// Named command groups written as literal lists, not derived from kFsCommands. In this file the
// directory bundles use read-meta, read-all and write-all, and the default permission uses the
// last two groups.
void add_access_groups(std::map<std::string, acl::Permission>& permissions) {
  auto add = [&](std::string identifier, std::vector<std::string> commands) {
    insert_once(permissions, identifier, allowing(identifier, std::move(commands)));
  };
  add("read-all",
      {"read_dir", "read_file", "read", "open", "read_text_file", "read_text_file_lines",
       "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists", "watch", "unwatch"});
  add("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"});
  add("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                     "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"});
  // This is the only read group that includes size.
  add("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"});
  // The same as write-files plus mkdir.
  add("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                    "write_file", "write_text_file"});
  add("write-files", {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write",
                      "write_file", "write_text_file"});
  // These two end with the name of a scope permission among their commands; it is carried as a name
  // and brings no scope entries.
  add("create-app-specific-dirs", {"mkdir", "scope-app-index"});
  add("read-app-specific-dirs-recursive", {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
                                           "read_text_file_lines_next", "exists", "scope-app-recursive"});
}

void add_directory_scopes(std::map<std::string, acl::Permission>& permissions, const BaseDirectory& dir) {
  std::vector<acl::Json> plain;
  std::vector<acl::Json> index;
  std::vector<acl::Json> recursive;
  for (std::string_view variable : dir.variables) {
    std::string folder(variable);
    plain.push_back(path_entry(folder));
    plain.push_back(path_entry(folder + "/*"));
    index.push_back(path_entry(folder));
    recursive.push_back(path_entry(folder));
    recursive.push_back(path_entry(folder + "/**"));
  }
  // For example, "audio" gives scope-audio, scope-audio-index and scope-audio-recursive.
  std::string stem = "scope-" + std::string(dir.name);
  insert_once(permissions, stem, scoped(stem, std::move(plain)));
  insert_once(permissions, stem + "-index", scoped(stem + "-index", std::move(index)));
  insert_once(permissions, stem + "-recursive", scoped(stem + "-recursive", std::move(recursive)));
}

// Six bundles, each pairing one access group with one scope of the same directory. For example,
// "app" gets allow-app-read = {read-all, scope-app} and allow-app-write-recursive = {write-all,
// scope-app-recursive}.
void add_directory_bundles(std::map<std::string, acl::PermissionBundle>& bundles, const BaseDirectory& dir) {
  const std::string prefix = "allow-" + std::string(dir.name);
  const std::string scope = "scope-" + std::string(dir.name);
  auto add = [&](std::string suffix, const char* access, std::string scope_member) {
    std::string identifier = prefix + suffix;
    insert_once(bundles, identifier, bundle(identifier, {access, std::move(scope_member)}));
  };
  // The non-recursive meta bundle pairs with the index form, read and write with the plain form.
  add("-meta", "read-meta", scope + "-index");
  add("-meta-recursive", "read-meta", scope + "-recursive");
  add("-read", "read-all", scope);
  add("-read-recursive", "read-all", scope + "-recursive");
  add("-write", "write-all", scope);
  add("-write-recursive", "write-all", scope + "-recursive");
}

}  // namespace

// The default bundle names deny-default, which is added only later, into permission_sets. Each
// permission goes in through insert_once, and the finished manifest is stored under the key "fs".
void add_fs_manifest(Manifests& manifests) {
  acl::PermissionManifest fs;
  fs.default_permission =
      bundle("default", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});

  add_command_permissions(fs.permissions);
  add_access_groups(fs.permissions);
  for (const BaseDirectory& dir : kBaseDirectories) add_directory_scopes(fs.permissions, dir);
  // Placeholders that hold nothing: no commands, no scope entries, no platforms.
  for (const char* empty : {"scope", "deny-webview-data-linux", "deny-webview-data-windows"}) {
    insert_once(fs.permissions, empty, allowing(empty, {}));
  }

  for (const BaseDirectory& dir : kBaseDirectories) add_directory_bundles(fs.permission_sets, dir);
  // deny-default groups the two empty placeholders, so the deny part of the default carries no
  // commands and no scopes.
  insert_once(fs.permission_sets, "deny-default",
              bundle("deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}));

  insert_once(manifests, "fs", std::move(fs));
}

}  // namespace velkora::context::detail
