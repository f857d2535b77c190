#pragma once
// Configuration record and package information carried by the application context. Optional
// values that are absent, and lists and maps that are empty, mean the shell's default.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/util/semver.hpp"
#include "platform/util/url.hpp"

namespace velkora::shell {

// A window the shell creates by itself when it is ready.
struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
};

struct TrayIconConfig {
  std::string icon_path;
  std::optional<std::string> tooltip;
};

struct AppConfig {
  std::vector<WindowConfig> windows;
  std::optional<TrayIconConfig> tray_icon;
  bool macos_private_api = false;
  // Whether the shell's page interface is published as a global script object.
  bool with_global_api = false;
  bool enable_gtk_app_id = false;
};

struct AssetProtocolConfig {
  bool enable = false;
  std::vector<std::string> scope;  // local paths the pages may load
};

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocolConfig asset_protocol;
  bool isolation_pattern = false;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

struct BuildConfig {
  std::optional<util::Url> dev_url;
  // Where the embedded frontend files came from when the application was built.
  std::optional<std::string> frontend_dist;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> additional_watch_folders;
  bool remove_unused_commands = false;
};

struct Position {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct DiskImageConfig {
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  Position app_position;
  Position application_folder_position;
};

// Files to add to a package: destination inside the package -> source path.
using PackageFiles = std::unordered_map<std::string, std::string>;

struct MacOsBundleConfig {
  std::string minimum_system_version;
  PackageFiles files;
  DiskImageConfig dmg;
};

struct IosBundleConfig {
  std::string minimum_system_version;
};

struct AndroidBundleConfig {
  std::uint32_t min_sdk_version = 0;
  std::optional<std::uint32_t> version_code;
  bool auto_increment_version_code = false;
};

struct LinuxBundleConfig {
  PackageFiles deb_files;
  PackageFiles rpm_files;
  std::string rpm_release;
};

struct FileAssociation {
  std::vector<std::string> extensions;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// Read only by the packaging tool; the running application ignores it.
struct BundleConfig {
  bool active = false;
  std::vector<std::string> icons;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> resources;
  std::vector<std::string> external_bin;
  std::vector<FileAssociation> file_associations;
  MacOsBundleConfig macos_bundle;
  IosBundleConfig ios_bundle;
  AndroidBundleConfig android_bundle;
  LinuxBundleConfig linux_bundle;
};

struct Config {
  std::optional<std::string> schema;
  std::string product_name;
  std::string version;  // as written; PackageInfo holds it parsed
  std::string identifier;
  std::optional<std::string> main_binary_name;
  AppConfig app;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Plugin name -> its configuration section.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  util::Version version;
  std::string authors;
  std::string description;
  std::string package_name;  // the code package, in lower case
};

}  // namespace velkora::shell
