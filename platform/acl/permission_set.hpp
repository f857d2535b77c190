#pragma once

namespace velkora::acl {

struct PermissionSet {};

}  // namespace velkora::acl
