#include "src/context/manifests.hpp"

namespace velkora::context {

std::map<std::string, acl::PermissionManifest> build_manifests() { return {}; }

}  // namespace velkora::context
