#pragma once
#include <map>
#include <string>

#include "platform/acl/permission_set.hpp"

namespace velkora::context {

// The fifteen permission manifests, by manifest key.
std::map<std::string, acl::PermissionManifest> build_manifests();

}  // namespace velkora::context
