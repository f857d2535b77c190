/*
 * Helpers for commands that act on windows. answer_on_main_thread queues work on the main thread
 * and answers with its result. with_target_window uses it to look up a window by label and run a
 * closure only while that window still has its web view. The label comes from the "label" argument
 * or else from the calling window. The remaining functions check name arguments and turn geometry
 * into JSON, writing whole numbers as integers.
 */
#include "platform/core/target_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/core/family.hpp"

namespace velkora::core {

void answer_on_main_thread(shell::Invoke& invoke, std::function<shell::CommandResult()> fn) {
  auto queued = invoke.app.backend().run_on_main_thread(
      [respond = invoke.respond, fn = std::move(fn)] { respond(fn()); });
  if (!queued) invoke.respond(std::unexpected(nlohmann::json(queued.error())));
}

std::optional<shell::Window> find_window(const shell::App& app, std::string_view label) {
  for (auto& window : app.backend().open_windows())
    if (window.label() == label) return window;
  return std::nullopt;
}

nlohmann::json open_window_labels(const shell::App& app) {
  std::vector<std::string> labels;
  for (const auto& window : app.backend().open_windows()) labels.push_back(window.label());
  // Sorted so the list does not depend on the order in which the backend returns windows.
  std::sort(labels.begin(), labels.end());
  return labels;
}

std::expected<std::string, nlohmann::json> target_label(const shell::Invoke& invoke) {
  auto label = optional_string(invoke.args, "label");
  if (!label) return std::unexpected(label.error());
  // An explicit "label" wins, even when there is a calling window; the caller's own label is used
  // only without one.
  if (*label) return std::move(**label);
  if (!invoke.window) return fail("the command has no calling window");
  return invoke.window->label();
}

void with_target_window(shell::Invoke& invoke, WindowFn fn) {
  auto label = target_label(invoke);
  if (!label) return invoke.respond(std::unexpected(label.error()));
  answer_on_main_thread(
      invoke, [app = invoke.app, label = *label, fn = std::move(fn)]() -> shell::CommandResult {
        // The window is looked up when the closure runs on the main thread, not when the command
        // arrives.
        const auto window = find_window(app, label);
        if (!window) return std::unexpected(nlohmann::json("window not found: " + label));
        shell::CommandResult result = std::unexpected(nlohmann::json("window not found: " + label));
        // On the main thread the closure runs at once, or not at all for a window being closed.
        (void)window->with_webview([&](shell::NativeWebview* view) { result = fn(*window, view); });
        return result;
      });
}

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::string, nlohmann::json> name_arg(const nlohmann::json& args, std::string_view arg) {
  auto name = required_string(args, arg);
  if (!name) return name;
  if (!valid_name(*name))
    return fail(invalid_args(arg, "only letters, digits, '-', '/', ':' and '_' are allowed"));
  return name;
}

nlohmann::json json_number(double value) {
  // 3.0 becomes the integer 3, while 2.5, NaN, infinity and values of magnitude 2^53 or more stay
  // doubles.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9007199254740992.0)
    return static_cast<std::int64_t>(value);
  return value;
}

nlohmann::json to_json(const shell::Size& size) {
  return {{"width", json_number(size.width)}, {"height", json_number(size.height)}};
}

nlohmann::json to_json(const shell::Point& point) {
  return {{"x", json_number(point.x)}, {"y", json_number(point.y)}};
}

nlohmann::json to_json(const shell::Monitor& monitor) {
  return {{"name", monitor.name ? nlohmann::json(*monitor.name) : nlohmann::json()},
          {"position", to_json(monitor.position)},
          {"size", to_json(monitor.size)},
          {"scale_factor", json_number(monitor.scale_factor)}};
}

nlohmann::json to_json(const std::optional<shell::Monitor>& monitor) {
  return monitor ? to_json(*monitor) : nlohmann::json();
}

}  // namespace velkora::core
