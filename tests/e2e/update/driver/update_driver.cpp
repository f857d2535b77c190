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
#include "src/context/app_context.hpp"
#include "tests/support/driver/startup.hpp"

using namespace velkora;

namespace {

void print_result(GObject* source, GAsyncResult* result, gpointer) {
  const auto text = testing::script_result_json(source, result);
  std::cout << (text ? *text : "error: " + text.error()) << std::endl;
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

  testing::DriverApp driver;
  driver.context = context::build_app_context();
  driver.context.config.plugins["updater"] = {{"endpoints", {argv[1]}}, {"pubkey", argv[2]}};
  driver.plugins.push_back(plugins::make_process_plugin());
  driver.plugins.push_back(plugins::make_updater_plugin());
  driver.plugins.push_back(plugins::make_fs_plugin());
  driver.plugins.push_back(plugins::make_opener_plugin());
  driver.window.url = "velkora://localhost/";
  driver.window.title = "Update Driver";
  driver.window.on_page_load =
      testing::on_finished_loads([script](const shell::Window& window, const std::string&, int count) {
        if (count != 1) return;
        (void)window.with_webview([script](shell::NativeWebview* native) {
          webkit_web_view_call_async_javascript_function(reinterpret_cast<WebKitWebView*>(native),
                                                         script.c_str(), -1, nullptr, nullptr, nullptr,
                                                         nullptr, print_result, nullptr);
        });
      });
  return testing::run_driver(std::move(driver));
}
