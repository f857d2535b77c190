/*
 * Builds every permission manifest into one map by passing the same map to each detail builder in
 * turn (app, core, window, fs, then plugins) and returning it.
 */
#include "src/context/manifests.hpp"

#include "src/context/manifest_builders.hpp"

namespace velkora::context {

std::map<std::string, acl::PermissionManifest> build_manifests() {
  detail::Manifests manifests;
  detail::add_app_manifest(manifests);
  detail::add_core_manifests(manifests);
  detail::add_window_manifest(manifests);
  detail::add_fs_manifest(manifests);
  detail::add_plugin_manifests(manifests);
  return manifests;
}

}  // namespace velkora::context
