// The manifests of the opener, process-control and updater plugins.
#include "src/context/manifest_builders.hpp"

namespace velkora::context::detail {

namespace {

constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
constexpr std::string_view kProcessCommands[] = {"exit", "restart"};
constexpr std::string_view kUpdaterCommands[] = {"check", "download", "download_and_install", "install"};

acl::Json url_entry(const char* pattern) {
  acl::Json entry = acl::Json::object();
  entry["url"] = pattern;
  return entry;
}

}  // namespace

void add_plugin_manifests(Manifests& manifests) {
  acl::PermissionManifest opener = command_pair_manifest(
      kOpenerCommands, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // The one opener permission outside the allow/deny pairs: it names no command, only the URLs the
  // opener may hand to the system.
  insert_once(opener.permissions, "allow-default-urls",
              scoped("allow-default-urls", {url_entry("mailto:*"), url_entry("tel:*"), url_entry("http://*"),
                                            url_entry("https://*")}));
  insert_once(manifests, "opener", std::move(opener));

  insert_once(manifests, "process", command_pair_manifest(kProcessCommands, {"allow-exit", "allow-restart"}));

  insert_once(manifests, "updater",
              command_pair_manifest(kUpdaterCommands, {"allow-check", "allow-download", "allow-install",
                                                       "allow-download-and-install"}));
}

}  // namespace velkora::context::detail
