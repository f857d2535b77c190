// The window ops on fake windows: plain records, one 1920x1080 monitor at the origin.
#include "platform/shell/backend.hpp"
#include "platform/shell/fake/fake_backend.hpp"

namespace velkora::shell {
namespace {

using fake::FakeNative;
using fake::FakeWindow;

// Each op below reaches the window's FakeNative record through FakeWindow::of; getters report its
// fields and setters write them as given.
FakeNative& native(NativeWebview* view) {
  return FakeWindow::of(view).native();
}

// The one monitor that every monitor query returns; monitor_at and Center use its size.
const Monitor kMonitor{"Fake", {0, 0}, {1920, 1080}, 1};

// The fake's window frame: a 30-pixel title bar above the client area, and no menu bar.
constexpr double kTitleBar = 30;

}  // namespace

std::string window_title(NativeWebview* view) {
  return native(view).title;
}

std::string current_page_url(NativeWebview* view) {
  return native(view).page_url;
}

Size inner_size(NativeWebview* view) {
  return native(view).inner_size;
}

Point inner_position(NativeWebview* view) {
  const Point p = native(view).position;
  // The client area starts below the title bar, so a window whose outer position is (100, 50) has
  // its inner position at (100, 80).
  return {p.x, p.y + kTitleBar};
}

Size outer_size(NativeWebview* view) {
  const Size s = native(view).inner_size;
  // Only a title bar is added to the client area, so the width is unchanged: an 800x600 inner size
  // gives an 800x630 outer size.
  return {s.width, s.height + kTitleBar};
}

Point outer_position(NativeWebview* view) {
  return native(view).position;
}

Point webview_offset(NativeWebview*) {
  return {0, 0};
}

double scale_factor(NativeWebview*) {
  return 1;
}

bool window_flag(NativeWebview* view, WindowFlag flag) {
  const FakeNative& n = native(view);
  switch (flag) {
    case WindowFlag::Visible:
      return n.visible;
    case WindowFlag::Focused:
      return n.focused;
    case WindowFlag::Maximized:
      return n.maximized;
    case WindowFlag::Resizable:
    case WindowFlag::Maximizable:
    case WindowFlag::Minimizable:
    case WindowFlag::Decorated:
    case WindowFlag::Closable:
    case WindowFlag::Enabled:
      return true;
    case WindowFlag::Minimized:
    case WindowFlag::Fullscreen:
    case WindowFlag::AlwaysOnTop:
      return false;
  }
  // Reached only for a value that is none of the enumerators.
  return false;
}

Theme window_theme(NativeWebview*) {
  return Theme::Light;
}

std::optional<Monitor> window_monitor(NativeWebview*) {
  return kMonitor;
}

void window_action(NativeWebview* view, WindowAction action) {
  FakeWindow& window = FakeWindow::of(view);
  FakeNative& n = window.native();
  // Recorded before the action takes effect, so Close and Destroy are in the list too, in call
  // order with the rest.
  n.actions.push_back(action);
  switch (action) {
    case WindowAction::Center: {
      const Size outer = outer_size(view);
      // Centers the outer frame, not just the client area: an 800x630 outer size on the 1920x1080
      // monitor puts the position at (560, 225).
      n.position = {(kMonitor.size.width - outer.width) / 2, (kMonitor.size.height - outer.height) / 2};
      return;
    }
    case WindowAction::Close:
    case WindowAction::Destroy:
      return window.close();
    case WindowAction::Hide:
      n.visible = false;
      return;
    case WindowAction::Show:
      n.visible = true;
      return;
    case WindowAction::Focus:
      n.focused = true;
      return;
    case WindowAction::ToggleMaximize:
      n.maximized = !n.maximized;
      return;
    case WindowAction::ToggleDevtools:
      n.devtools_open = !n.devtools_open;
      return;
  }
}

void set_inner_size(NativeWebview* view, Size size) {
  // Stored as given, with no clamping to min_inner_size or to the monitor.
  native(view).inner_size = size;
}

void set_min_inner_size(NativeWebview* view, Size size) {
  native(view).min_inner_size = size;
}

std::vector<Monitor> monitors() {
  return {kMonitor};
}

std::optional<Monitor> primary_monitor() {
  return kMonitor;
}

std::optional<Monitor> monitor_at(Point point) {
  // Half-open bounds: (1919, 1079) is on the monitor, while (1920, 0) and any point with a
  // negative coordinate are not.
  if (point.x >= 0 && point.y >= 0 && point.x < kMonitor.size.width && point.y < kMonitor.size.height)
    return kMonitor;
  return std::nullopt;
}

Point cursor_position() {
  return {0, 0};
}

}  // namespace velkora::shell
