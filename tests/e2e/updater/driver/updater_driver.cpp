// Opens the application's main window (its real context, plugins and command table) on a URL,
// with the updater pointed at a given release endpoint and key and replacing a given bundle.
// The pages do the rest; the test ends the run with SIGTERM.
#include <iostream>
#include <string>

#include "platform/core/core.hpp"
#include "platform/plugins/updater.hpp"
#include "platform/shell/shell.hpp"
#include "src/context/app_context.hpp"
#include "src/shell/commands.hpp"

using namespace velkora;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: updater_driver URL BUNDLE_DIR ENDPOINT PUBKEY_BASE64\n";
    return 2;
  }
  const std::string url = argv[1];
  shell::AppContext context = context::build_app_context();
  context.config.plugins.insert_or_assign("updater",
                                          nlohmann::json{{"endpoints", {argv[3]}}, {"pubkey", argv[4]}});

  shell::Builder builder;
  for (auto& family : core::make_core_plugins()) builder.plugin(std::move(family));
  builder.plugin(plugins::make_updater_plugin({.bundle_dir = argv[2]}));
  builder.command(app::kClearSignInCookies, app::clear_sign_in_cookies);
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = url;
    spec.title = "Updater Driver";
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
