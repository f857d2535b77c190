#include "src/context/permissions.hpp"

namespace velkora::context {

acl::PermissionSet build_permission_set() { return {}; }

}  // namespace velkora::context
