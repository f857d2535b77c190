#pragma once
#include <string>

// Asks the window titled "Velkora" to close, as a window manager's close button does.
bool close_main_window(const std::string& display_name);
