/*
 * Assembles the application context entirely from build-time constants: the configuration with its
 * packaging and updater settings, the embedded asset table, package information, the permission
 * set and the window icon. The development URL and the version are parsed from fixed text, and a
 * failed parse ends the process through fatal.
 */
#include "src/context/app_context.hpp"

#include "platform/util/diag.hpp"
#include "platform/util/semver.hpp"
#include "platform/util/url.hpp"
#include "src/context/build_settings.hpp"
#include "src/context/embedded_assets.hpp"
#include "src/context/embedded_data.hpp"
#include "src/context/permissions.hpp"

namespace velkora::context {
namespace {

constexpr std::string_view kProductName = "Velkora";
constexpr std::string_view kVersion = "1.0.3";

}  // namespace

shell::AppContext build_app_context() {
  shell::Config config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kAppIdentifier;

  // Both the development URL and the version are fixed by the build; either failing to parse
  // is a broken build, not a condition to recover from.
  auto development_url = util::Url::parse(kDevUrl);
  if (!development_url) {
    util::fatal("development URL " + std::string(kDevUrl) + " does not parse: " + development_url.error());
  }
  config.build.development_url = std::move(*development_url);

  config.build.frontend_folder = "./dist-placeholder";
  config.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
  config.packaging.macos.minimum_version = "10.13";
  config.packaging.macos.disk_image = {.window_width = 660,
                                       .window_height = 400,
                                       .application_icon_position = {180, 170},
                                       .applications_link_position = {480, 170}};
  config.packaging.ios.minimum_version = "14.0";
  config.packaging.android.minimum_sdk_level = 24;
  config.packaging.linux_packages.rpm_release = "1";

  // nlohmann::json objects keep their members sorted by key: endpoints, then pubkey.
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({std::string(kUpdateEndpoint)});
  updater["pubkey"] = std::string(kUpdaterPubkey);
  // insert_or_assign replaces any earlier "updater" entry instead of keeping it.
  config.plugins.insert_or_assign("updater", std::move(updater));

  std::unique_ptr<shell::Assets> assets = make_app_assets();

  shell::PackageInfo package_info;
  package_info.name = kProductName;
  // kVersion is parsed again as a structured version for the package information, while
  // config.version keeps the plain text.
  auto version = util::Version::parse(kVersion);
  if (!version) util::fatal("package version does not parse: " + version.error());
  package_info.version = std::move(*version);

  acl::PermissionSet permissions = build_permission_set();

  package_info.authors = "you";
  package_info.description = "Velkora desktop app";
  package_info.package_name = "velkora";

  shell::AppContext context;
  // Config and package information are moved in whole; the locals are not read after this.
  context.config = std::move(config);
  context.assets = std::move(assets);
  // The icon is the embedded RGBA pixel span, with both width and height set to kWindowIconSize
  // (32).
  context.default_window_icon = {window_icon_rgba(), kWindowIconSize, kWindowIconSize};
  // No application icon, isolation pattern or plugin page scripts are supplied; these fields are
  // set explicitly to empty or false.
  context.app_icon = std::nullopt;
  context.package_info = std::move(package_info);
  context.isolation_pattern = false;
  context.permissions = std::move(permissions);
  context.plugin_page_scripts = std::nullopt;
  return context;
}

}  // namespace velkora::context
