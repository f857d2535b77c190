// "window": queries and actions on a window. Every command takes {"label"?}: the window it aims
// at, the caller's own when absent; a window that is not open is an error. Sizes and positions
// are logical pixels; sizes {"width", "height"}, positions {"x", "y"} on the screen.
#include <cmath>

#include "platform/core/family.hpp"
#include "platform/core/target_window.hpp"

namespace velkora::core {
namespace {

using shell::CommandResult;
using shell::NativeWebview;
using shell::Window;
using shell::WindowAction;
using shell::WindowFlag;

// A query of the target window.
CommandFn query(std::function<nlohmann::json(NativeWebview*)> read) {
  // `read` runs on the main thread only once the target window is found to be open, and its JSON
  // is the answer.
  return [read = std::move(read)](shell::Invoke& invoke) {
    with_target_window(invoke,
                       [read](const Window&, NativeWebview* view) -> CommandResult { return read(view); });
  };
}

CommandFn flag(WindowFlag which) {
  // Answers whatever window_flag reports for that flag.
  return query([which](NativeWebview* view) { return shell::window_flag(view, which); });
}

CommandFn action(WindowAction which) {
  // Performs the action on the target window and answers null.
  return [which](shell::Invoke& invoke) {
    with_target_window(invoke, [which](const Window&, NativeWebview* view) -> CommandResult {
      shell::window_action(view, which);
      return nullptr;
    });
  };
}

// A query of the display; the window is still checked, as for every window command.
CommandFn display(std::function<nlohmann::json()> read) {
  return query([read = std::move(read)](NativeWebview*) { return read(); });
}

// Required, finite, and from 1 to 100000: 0.5 and NaN are refused, 1280 passes.
std::expected<double, nlohmann::json> extent_arg(const nlohmann::json& args, std::string_view name) {
  auto value = required_number(args, name);
  // A missing or non-numeric value passes its error through unchanged.
  if (!value) return value;
  if (!std::isfinite(*value) || *value < 1 || *value > 100000)
    return fail(invalid_args(name, "expected 1 to 100000 pixels"));
  return value;
}

void set_size(shell::Invoke& invoke) {
  // Both sides are checked before the hand-over, so bad input is answered without touching any
  // window.
  const auto width = extent_arg(invoke.args, "width");
  if (!width) return invoke.respond(std::unexpected(width.error()));
  const auto height = extent_arg(invoke.args, "height");
  if (!height) return invoke.respond(std::unexpected(height.error()));
  with_target_window(
      invoke, [size = shell::Size{*width, *height}](const Window&, NativeWebview* view) -> CommandResult {
        shell::set_inner_size(view, size);
        return nullptr;
      });
}

void monitor_from_point(shell::Invoke& invoke) {
  // The point is checked first; the answer is the monitor at that point, whichever window is
  // targeted.
  const auto x = required_number(invoke.args, "x");
  if (!x) return invoke.respond(std::unexpected(x.error()));
  const auto y = required_number(invoke.args, "y");
  if (!y) return invoke.respond(std::unexpected(y.error()));
  const shell::Point point{*x, *y};
  with_target_window(invoke, [point](const Window&, NativeWebview*) -> CommandResult {
    return to_json(shell::monitor_at(point));
  });
}

void get_all_windows(shell::Invoke& invoke) {
  // The target window must still be open, though the answer lists all of them.
  with_target_window(invoke, [app = invoke.app](const Window&, NativeWebview*) -> CommandResult {
    return open_window_labels(app);
  });
}

}  // namespace

std::unique_ptr<shell::Plugin> make_window_family() {
  // Maps each command name to its handler; the flag and action entries come from the generic
  // helpers above.
  return std::make_unique<Family>(
      "window",
      CommandTable{
          {"title", query([](NativeWebview* v) { return shell::window_title(v); })},
          {"inner_size", query([](NativeWebview* v) { return to_json(shell::inner_size(v)); })},
          {"outer_size", query([](NativeWebview* v) { return to_json(shell::outer_size(v)); })},
          {"inner_position", query([](NativeWebview* v) { return to_json(shell::inner_position(v)); })},
          {"outer_position", query([](NativeWebview* v) { return to_json(shell::outer_position(v)); })},
          {"scale_factor", query([](NativeWebview* v) { return json_number(shell::scale_factor(v)); })},
          {"theme", query([](NativeWebview* v) {
             // Any theme other than Dark answers "light".
             return shell::window_theme(v) == shell::Theme::Dark ? "dark" : "light";
           })},
          {"current_monitor", query([](NativeWebview* v) { return to_json(shell::window_monitor(v)); })},
          {"is_visible", flag(WindowFlag::Visible)},
          {"is_focused", flag(WindowFlag::Focused)},
          {"is_maximized", flag(WindowFlag::Maximized)},
          {"is_minimized", flag(WindowFlag::Minimized)},
          {"is_fullscreen", flag(WindowFlag::Fullscreen)},
          {"is_resizable", flag(WindowFlag::Resizable)},
          {"is_decorated", flag(WindowFlag::Decorated)},
          {"is_closable", flag(WindowFlag::Closable)},
          {"is_enabled", flag(WindowFlag::Enabled)},
          {"is_always_on_top", flag(WindowFlag::AlwaysOnTop)},
          {"is_maximizable", flag(WindowFlag::Maximizable)},
          {"is_minimizable", flag(WindowFlag::Minimizable)},
          {"primary_monitor", display([] { return to_json(shell::primary_monitor()); })},
          {"available_monitors", display([] {
             // Starts as an empty array, so no monitors answers [] and not null.
             nlohmann::json all = nlohmann::json::array();
             for (const auto& monitor : shell::monitors()) all.push_back(to_json(monitor));
             return all;
           })},
          {"cursor_position", display([] { return to_json(shell::cursor_position()); })},
          {"monitor_from_point", monitor_from_point},
          {"get_all_windows", get_all_windows},
          // Windows here belong to no mobile activity or scene.
          {"activity_name", display([] { return nlohmann::json(); })},
          {"scene_identifier", display([] { return nlohmann::json(); })},
          {"center", action(WindowAction::Center)},
          {"close", action(WindowAction::Close)},
          {"destroy", action(WindowAction::Destroy)},
          {"hide", action(WindowAction::Hide)},
          {"show", action(WindowAction::Show)},
          {"set_focus", action(WindowAction::Focus)},
          {"internal_toggle_maximize", action(WindowAction::ToggleMaximize)},
          {"set_size", set_size},
      });
}

}  // namespace velkora::core
