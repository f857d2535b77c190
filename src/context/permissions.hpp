#pragma once
#include "platform/acl/permission_set.hpp"

namespace velkora::context {

// The application's permission set, built from constants.
acl::PermissionSet build_permission_set();

}  // namespace velkora::context
