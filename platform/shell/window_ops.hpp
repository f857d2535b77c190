#pragma once
// What page commands read and change of a window and of the display; the operations themselves
// are the backend's (backend.hpp). Sizes and positions are logical pixels.
#include <optional>
#include <string>

#include "platform/shell/shell.hpp"

namespace velkora::shell {

struct Point {
  double x = 0;
  double y = 0;
};

struct Monitor {
  std::optional<std::string> name;  // the model name, when the display reports one
  Point position;
  Size size;
  double scale_factor = 1;
};

enum class WindowFlag {
  Visible,
  Focused,
  Maximized,
  Minimized,
  Fullscreen,
  Resizable,
  Decorated,
  Closable,
  Enabled,
  AlwaysOnTop,
  Maximizable,
  Minimizable,
};

enum class WindowAction {
  Center,  // on the monitor the window is on, within its work area
  Close,   // as the user closing it
  Destroy,
  Hide,
  Show,
  Focus,
  ToggleMaximize,
  ToggleDevtools,  // the web view's inspector
};

enum class Theme { Light, Dark };

}  // namespace velkora::shell
