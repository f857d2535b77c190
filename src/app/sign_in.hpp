#pragma once
#include <string_view>

namespace velkora::app {

// True when `name` equals a sign-in domain or ends with "." followed by one; compared byte
// for byte (no case folding, no trailing-dot removal).
bool is_sign_in_host(std::string_view name);

}  // namespace velkora::app
