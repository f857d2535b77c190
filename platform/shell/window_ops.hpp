#pragma once
// What page commands ask of a window and of the display. Main thread only: call these inside a
// Window::with_webview closure (or a Backend::run_on_main_thread one) with the web view it hands
// over. Sizes and positions are logical pixels (multiply by the scale factor for device pixels);
// positions are screen coordinates unless said otherwise. Defined by the backend library.
#include <optional>
#include <string>
#include <vector>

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

std::string window_title(NativeWebview* view);
// The page's URL as the web view holds it now; empty before the first load.
std::string current_page_url(NativeWebview* view);
// The web view's area.
Size inner_size(NativeWebview* view);
Point inner_position(NativeWebview* view);
// The window with its frame (title bar and borders drawn by the window manager).
Size outer_size(NativeWebview* view);
Point outer_position(NativeWebview* view);
// The web view's area within its window.
Point webview_offset(NativeWebview* view);
double scale_factor(NativeWebview* view);
bool window_flag(NativeWebview* view, WindowFlag flag);
Theme window_theme(NativeWebview* view);
std::optional<Monitor> window_monitor(NativeWebview* view);
void window_action(NativeWebview* view, WindowAction action);
// Resizes the window so that its web view gets `size`.
void set_inner_size(NativeWebview* view, Size size);
// The smallest web-view area the user can resize the window to.
void set_min_inner_size(NativeWebview* view, Size size);

std::vector<Monitor> monitors();
std::optional<Monitor> primary_monitor();
std::optional<Monitor> monitor_at(Point point);
Point cursor_position();

}  // namespace velkora::shell
