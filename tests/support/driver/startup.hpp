#pragma once
// The start-up the end-to-end drivers share: build the application with the shell's core
// families and the plugins, commands and context a scenario needs, open its window on a URL and run. The
// backend is the one the executable links (GTK for the drivers, the recording fake elsewhere).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/shell.hpp"

// GLib's types, for the result of an asynchronous script call.
struct _GObject;
struct _GAsyncResult;

namespace velkora::testing {

struct DriverApp {
  shell::AppContext context;
  std::vector<std::unique_ptr<shell::Plugin>> plugins;
  // The program's own commands by key, beside the shell's core families and `plugins`.
  std::vector<std::pair<std::string, shell::CommandFn>> commands;
  shell::WindowSpec window;  // labelled "main" unless it says otherwise
  // Runs on the main thread once the window is built, before any of its pages has loaded.
  std::function<std::expected<void, std::string>(shell::App&, const shell::Window&)> setup;
  shell::RunEventHandler on_event;
};

// Builds and runs `app`; its exit status. A failed build or setup is written to standard error
// as "build-error REASON" and gives 2.
int run_driver(DriverApp app);

// A page-load handler that calls `fn` at every finished load with the count of finished loads
// so far (1 for the first).
shell::PageLoadHandler on_finished_loads(
    std::function<void(const shell::Window&, const std::string& url, int count)> fn);

// Main thread work: evaluates `script` in the window's page and gives its result as text, or
// nothing when it throws or no answer came within `timeout`. Call it from another thread.
std::optional<std::string> evaluate_text(const shell::Window& window, const std::string& script,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The ids of the callbacks the window's page made, in the order it made them (the page keeps
// them in window.__ids); nothing when the page did not answer.
std::optional<std::vector<std::uint64_t>> page_callback_ids(const shell::Window& window);

// Finishes a web view's asynchronous script call (webkit_web_view_call_async_javascript_function)
// from its callback: the result as JSON text ("undefined" when it has none), or the error.
std::expected<std::string, std::string> script_result_json(_GObject* source, _GAsyncResult* result);

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when there is none.
long status_kb(std::string_view field);

}  // namespace velkora::testing
