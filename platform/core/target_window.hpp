#pragma once
// What the window, web-view and event families share: the main-thread hand-over of a command,
// the window it aims at, names a page may use, and the JSON forms of geometry.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/backend.hpp"
#include "platform/shell/shell.hpp"

namespace velkora::core {

// Runs `fn` on the main thread and answers the page with its result; answers the hand-over's
// error when the loop takes no more work.
void answer_on_main_thread(shell::Invoke& invoke, std::function<shell::CommandResult()> fn);

// Main thread: the open window with this label.
std::optional<shell::Window> find_window(const shell::App& app, std::string_view label);

// Main thread: the labels of the open windows, in byte order.
nlohmann::json open_window_labels(const shell::App& app);

// The window a command aims at: the "label" argument, else the caller's own window.
std::expected<std::string, nlohmann::json> target_label(const shell::Invoke& invoke);

// Runs `fn` on the main thread with the target window and its web view and answers its result;
// a window that is not open is an error.
using WindowFn = std::function<shell::CommandResult(const shell::Window&, shell::NativeWebview*)>;
void with_target_window(shell::Invoke& invoke, WindowFn fn);

// Window labels and event names: ASCII letters and digits, '-', '/', ':' and '_', at least one.
bool valid_name(std::string_view name);
std::expected<std::string, nlohmann::json> name_arg(const nlohmann::json& args, std::string_view arg);

// Whole numbers as JSON integers, so that pages read 800 rather than 800.0.
nlohmann::json json_number(double value);
nlohmann::json to_json(const shell::Size& size);
nlohmann::json to_json(const shell::Point& point);
nlohmann::json to_json(const shell::Monitor& monitor);
nlohmann::json to_json(const std::optional<shell::Monitor>& monitor);

}  // namespace velkora::core
