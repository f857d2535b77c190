// Opens the application's main window (its real context, plugins and command table) on a URL,
// with the updater pointed at a given release endpoint and key and replacing a given bundle.
// The pages do the rest; the test ends the run with SIGTERM.
#include <iostream>
#include <string>

#include "platform/core/core.hpp"
#include "platform/plugins/updater.hpp"
#include "src/app/commands.hpp"
#include "src/context/app_context.hpp"
#include "tests/support/driver/startup.hpp"

using namespace velkora;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: updater_driver URL BUNDLE_DIR ENDPOINT PUBKEY_BASE64\n";
    return 2;
  }
  testing::DriverApp driver;
  driver.context = context::build_app_context();
  driver.context.config.plugins.insert_or_assign(
      "updater", nlohmann::json{{"endpoints", {argv[3]}}, {"pubkey", argv[4]}});
  driver.plugins.push_back(plugins::make_updater_plugin({.bundle_dir = argv[2]}));
  driver.commands.emplace_back(app::kClearSignInCookies, app::clear_sign_in_cookies);
  driver.window.url = argv[1];
  driver.window.title = "Updater Driver";
  return testing::run_driver(std::move(driver));
}
