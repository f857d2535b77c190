#include "src/shell/commands.hpp"

namespace velkora::app {

bool invoke_handler(shell::Invoke& invoke) { return invoke.command == "clear_sign_in_cookies" && false; }

}  // namespace velkora::app
