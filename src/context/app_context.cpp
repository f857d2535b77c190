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
  auto dev_url = util::Url::parse(kDevUrl);
  if (!dev_url)
    util::fatal("development URL " + std::string(kDevUrl) + " does not parse: " + dev_url.error());
  config.build.dev_url = std::move(*dev_url);

  config.build.frontend_dist = "./dist-placeholder";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.bundle.macos_bundle.minimum_system_version = "10.13";
  config.bundle.macos_bundle.dmg = {.window_width = 660,
                                    .window_height = 400,
                                    .app_position = {180, 170},
                                    .application_folder_position = {480, 170}};
  config.bundle.ios_bundle.minimum_system_version = "14.0";
  config.bundle.android_bundle.min_sdk_version = 24;
  config.bundle.linux_bundle.rpm_release = "1";

  // nlohmann::json objects keep their members sorted by key: endpoints, then pubkey.
  nlohmann::json updater = nlohmann::json::object();
  updater["endpoints"] = nlohmann::json::array({std::string(kUpdateEndpoint)});
  updater["pubkey"] = std::string(kUpdaterPubkey);
  config.plugins.insert_or_assign("updater", std::move(updater));

  std::unique_ptr<shell::Assets> assets = make_app_assets();

  shell::PackageInfo package_info;
  package_info.name = kProductName;
  auto version = util::Version::parse(kVersion);
  if (!version) util::fatal("package version does not parse: " + version.error());
  package_info.version = std::move(*version);

  acl::PermissionSet permissions = build_permission_set();

  package_info.authors = "you";
  package_info.description = "Velkora desktop app";
  package_info.package_name = "velkora";

  shell::AppContext context;
  context.config = std::move(config);
  context.assets = std::move(assets);
  context.default_window_icon = {window_icon_rgba(), kWindowIconSize, kWindowIconSize};
  context.app_icon = std::nullopt;
  context.package_info = std::move(package_info);
  context.isolation_pattern = false;
  context.permissions = std::move(permissions);
  context.plugin_global_api_scripts = std::nullopt;
  return context;
}

}  // namespace velkora::context
