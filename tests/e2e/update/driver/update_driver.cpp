// The application's window shell with its real context, permission set and plugins, but the
// release endpoint and key that the test gives. Opens `main` on the built-in splash page, runs
// SCRIPT there once it has loaded and prints the script's result as one line of JSON text
// ("error: ..." when it throws). It then runs on until it is told to quit, by the page or by a
// signal.
//
//   velkora_update_driver ENDPOINT PUBKEY SCRIPT
#include <signal.h>
#include <webkit2/webkit2.h>

#include <iostream>
#include <string>

#include "platform/core/core.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/shell.hpp"
#include "src/context/app_context.hpp"

using namespace velkora;

namespace {

void print_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    std::cout << "error: " << error->message << std::endl;
    g_error_free(error);
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::cout << (json ? json : "undefined") << std::endl;
  g_free(json);
  g_object_unref(value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: velkora_update_driver ENDPOINT PUBKEY SCRIPT\n";
    return 2;
  }
  const std::string script = argv[3];
  // The signal state the application runs with, and a blocked signal as a caller may hand one
  // down: neither may reach the instance a restart starts.
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  shell::AppContext context = context::build_app_context();
  context.config.plugins["updater"] = {{"endpoints", {argv[1]}}, {"pubkey", argv[2]}};
  shell::Builder builder;
  for (auto& family : core::make_core_plugins()) builder.plugin(std::move(family));
  builder.plugin(plugins::make_process_plugin())
      .plugin(plugins::make_updater_plugin())
      .plugin(plugins::make_fs_plugin())
      .plugin(plugins::make_opener_plugin());
  builder.setup([&script](shell::App& app) -> std::expected<void, std::string> {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = "velkora://localhost/";
    spec.title = "Update Driver";
    auto started = std::make_shared<bool>(false);
    spec.on_page_load = [script, started](const shell::Window& window, const std::string&,
                                          shell::PageLoadEvent event) {
      if (event != shell::PageLoadEvent::Finished || *started) return;
      *started = true;
      (void)window.with_webview([script](shell::NativeWebview* native) {
        webkit_web_view_call_async_javascript_function(reinterpret_cast<WebKitWebView*>(native),
                                                       script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       print_result, nullptr);
      });
    };
    auto window = app.build_window(std::move(spec));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto application = builder.build(std::move(context));
  if (!application) {
    std::cerr << application.error() << "\n";
    return 1;
  }
  return application->run(nullptr);
}
