#pragma once
#include <string>

// Asks the window titled "Velkora" to close, as a window manager's close button does.
bool close_main_window(const std::string& display_name);

// Whether a window titled "Velkora" is on screen (mapped, with its parents).
bool main_window_viewable(const std::string& display_name);
