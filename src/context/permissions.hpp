#pragma once
#include <string_view>

#include "platform/acl/permission_set.hpp"

namespace velkora::context {

// The core app module's command that reports the shell's own version (`version` reports the app's).
inline constexpr std::string_view kShellVersionCommand = "shell_version";

// The application's permission set, built from constants.
acl::PermissionSet build_permission_set();

}  // namespace velkora::context
