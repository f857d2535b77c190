#pragma once
#include "platform/shell/context.hpp"

namespace velkora::context {

// Fills the built-in application context from constants; reads nothing at run time.
shell::AppContext build_app_context();

}  // namespace velkora::context
