#pragma once
#include "platform/shell/shell.hpp"

namespace velkora::app {

// Every page command the program carries, handed to `builder`: the shell's own families, the
// four plugins and the program's own command.
void add_commands(shell::Builder& builder);

// Composes the window shell and runs the event loop; ends the process with the loop's code.
[[noreturn]] void run();

}  // namespace velkora::app
