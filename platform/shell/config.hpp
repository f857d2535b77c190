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
  bool private_macos_interfaces = false;
  // Whether the shell's page interface is published as a global script object.
  bool global_script_object = false;
  bool use_gtk_application_id = false;
};

// Serving local files to pages.
struct LocalFileProtocolConfig {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
};

struct SecurityConfig {
  std::optional<std::string> content_security_policy;
  std::optional<std::string> development_content_security_policy;
  bool freeze_object_prototype = false;
  bool keep_served_policies_unmodified = false;
  LocalFileProtocolConfig local_file_protocol;
  bool isolation_pattern = false;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> response_headers;
};

struct BuildConfig {
  std::optional<util::Url> development_url;
  // Where the embedded frontend files came from when the application was built.
  std::optional<std::string> frontend_folder;
  std::optional<std::string> run_command;
  std::optional<std::string> command_before_development;
  std::optional<std::string> command_before_build;
  std::optional<std::string> command_before_packaging;
  std::optional<std::vector<std::string>> features;
  std::vector<std::string> extra_watched_folders;
  bool drop_unused_commands = false;
};

struct Position {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

struct DiskImageLayout {
  std::uint32_t window_width = 0;
  std::uint32_t window_height = 0;
  Position application_icon_position;
  Position applications_link_position;
};

// Files to add to a package: destination inside the package -> source path.
using PackageFiles = std::unordered_map<std::string, std::string>;

struct MacOsPackaging {
  std::string minimum_version;
  PackageFiles files;
  DiskImageLayout disk_image;
};

struct IosPackaging {
  std::string minimum_version;
};

struct AndroidPackaging {
  std::uint32_t minimum_sdk_level = 0;
  std::optional<std::uint32_t> version_code;
  bool auto_increment_version_code = false;
};

struct LinuxPackaging {
  PackageFiles deb_files;
  PackageFiles rpm_files;
  std::string rpm_release;
};

struct FileAssociation {
  std::vector<std::string> extensions;
  std::optional<std::string> name;
  std::optional<std::string> description;
};

// Packaging data carried with the configuration; the running application does not use it.
struct PackagingConfig {
  bool enabled = false;
  std::vector<std::string> icons;
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> resources;
  std::vector<std::string> external_binaries;
  std::vector<FileAssociation> file_associations;
  MacOsPackaging macos;
  IosPackaging ios;
  AndroidPackaging android;
  LinuxPackaging linux_packages;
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
  PackagingConfig packaging;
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
