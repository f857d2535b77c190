#pragma once

namespace velkora::app {

// Composes the window shell and runs the event loop; ends the process with the loop's code.
[[noreturn]] void run();

}  // namespace velkora::app
