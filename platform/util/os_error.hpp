#pragma once
#include <string>

namespace velkora::util {

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace velkora::util
