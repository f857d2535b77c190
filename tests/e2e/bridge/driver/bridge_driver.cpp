// Opens one window of the application's shell (its real context, plugins and command table) on
// a URL under a label, runs a script in the page once it has loaded, prints the script's result
// as JSON text ("error: ..." when it throws) and quits.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/plugins/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "src/context/app_context.hpp"
#include "src/shell/commands.hpp"

using namespace velkora;

namespace {

struct Run {
  shell::App app;
};

void finish(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    std::cout << "error: " << error->message << std::endl;
    g_error_free(error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    std::cout << (json ? json : "undefined") << std::endl;
    g_free(json);
    g_object_unref(value);
  }
  run->app.exit(0);
  delete run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bridge_driver LABEL URL SCRIPT\n";
    return 2;
  }
  const std::string label = argv[1];
  const std::string url = argv[2];
  const std::string script = argv[3];

  shell::Builder builder;
  builder.plugin(plugins::make_process_plugin())
      .plugin(plugins::make_updater_plugin())
      .plugin(plugins::make_fs_plugin())
      .plugin(plugins::make_opener_plugin());
  builder.invoke_handler(app::invoke_handler);
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    shell::WindowSpec spec;
    spec.label = label;
    spec.url = url;
    spec.title = "Bridge Driver";
    auto started = std::make_shared<bool>(false);
    spec.on_page_load = [app, script, started](const shell::Window& window, const std::string&,
                                               shell::PageLoadEvent event) {
      if (event != shell::PageLoadEvent::Finished || *started) return;
      *started = true;
      (void)window.with_webview([app, script](shell::NativeWebview* native) {
        webkit_web_view_call_async_javascript_function(reinterpret_cast<WebKitWebView*>(native),
                                                       script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       finish, new Run{app});
      });
    };
    auto window = app.build_window(std::move(spec));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto application = builder.build(context::build_app_context());
  if (!application) {
    std::cerr << application.error() << "\n";
    return 1;
  }
  return application->run(nullptr);
}
