/*
 * Test driver helpers around the real shell and its WebKit web view. run_driver assembles a
 * shell::Builder from the core plugins plus the app's own plugins and commands, and makes building
 * the window, then the app's setup, the builder's setup step. The other functions read results
 * back out of a running page or the process.
 */
#include "tests/support/driver/startup.hpp"

#include <webkit2/webkit2.h>

#include <fstream>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/core/core.hpp"

namespace velkora::testing {

int run_driver(DriverApp app) {
  shell::Builder builder;
  for (auto& family : core::make_core_plugins()) builder.plugin(std::move(family));
  for (auto& plugin : app.plugins) builder.plugin(std::move(plugin));
  for (auto& [key, fn] : app.commands) builder.command(std::move(key), std::move(fn));
  if (app.window.label.empty()) app.window.label = "main";
  builder.setup([window = std::move(app.window), setup = std::move(app.setup)](
                    shell::App& running) mutable -> std::expected<void, std::string> {
    auto built = running.build_window(std::move(window));
    if (!built) return std::unexpected(built.error());
    if (setup) return setup(running, *built);
    return {};
  });
  auto application = builder.build(std::move(app.context));
  // Exit code 2 marks a build failure, reported on stderr after "build-error".
  if (!application) {
    std::cerr << "build-error " << application.error() << std::endl;
    return 2;
  }
  return application->run(std::move(app.on_event));
}

shell::PageLoadHandler on_finished_loads(
    std::function<void(const shell::Window&, const std::string& url, int count)> fn) {
  // The counter is shared by every copy of the handler, so counts keep rising across copies; only
  // Finished events count, the first being 1.
  return [fn = std::move(fn), count = std::make_shared<int>(0)](
             const shell::Window& window, const std::string& url, shell::PageLoadEvent event) {
    if (event == shell::PageLoadEvent::Finished) fn(window, url, ++*count);
  };
}

std::optional<std::string> evaluate_text(const shell::Window& window, const std::string& script,
                                         std::chrono::milliseconds timeout) {
  using Answer = std::promise<std::optional<std::string>>;
  // The promise is shared because the callback may run after this function has returned on
  // timeout; a heap copy of the pointer travels through the C callback's data and is freed there
  // by unique_ptr.
  auto answer = std::make_shared<Answer>();
  auto future = answer->get_future();
  const auto queued = window.with_webview([answer, script](shell::NativeWebview* native) {
    webkit_web_view_evaluate_javascript(
        reinterpret_cast<WebKitWebView*>(native), script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> held(static_cast<std::shared_ptr<Answer>*>(data));
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          char* text = value ? jsc_value_to_string(value) : nullptr;
          (*held)->set_value(text ? std::optional<std::string>(text) : std::nullopt);
          g_free(text);
          if (value) g_object_unref(value);
        },
        new std::shared_ptr<Answer>(answer));
  });
  // nullopt both when the web view does not take the task and when no answer arrives in time.
  if (!queued || future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::optional<std::vector<std::uint64_t>> page_callback_ids(const shell::Window& window) {
  const auto text = evaluate_text(window, "JSON.stringify(window.__ids || [])");
  if (!text) return std::nullopt;
  // Parsing without exceptions: bad JSON gives a discarded value, which is not an array, so the
  // result is an empty list; negative or fractional entries are skipped.
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::uint64_t> ids;
  if (parsed.is_array())
    for (const auto& id : parsed)
      if (id.is_number_unsigned()) ids.push_back(id.get<std::uint64_t>());
  return ids;
}

std::expected<std::string, std::string> script_result_json(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    return std::unexpected(std::move(message));
  }
  char* json = jsc_value_to_json(value, 0);
  // When no JSON text comes back, the result is the word undefined.
  std::string text = json ? json : "undefined";
  g_free(json);
  g_object_unref(value);
  return text;
}

long status_kb(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace velkora::testing
