#pragma once
#include "platform/shell/shell.hpp"

namespace velkora::app {

// The application's command table: takes `clear_sign_in_cookies`, nothing else.
bool invoke_handler(shell::Invoke& invoke);

}  // namespace velkora::app
