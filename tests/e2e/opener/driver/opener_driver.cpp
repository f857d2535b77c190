// Loads a page in a real web view of a shell with the opener plugin, which puts its page script
// into every page, then runs the page's own `runCases()`, which reports what the script did. The
// context grants nothing, so no command reaches the desktop.
#include <iostream>
#include <memory>
#include <string>

#include "platform/core/core.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/shell.hpp"

using namespace velkora;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string url = argv[1];
  shell::Builder builder;
  for (auto& family : core::make_core_plugins()) builder.plugin(std::move(family));
  builder.plugin(plugins::make_opener_plugin());
  builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
    shell::WindowSpec spec;
    spec.label = "main";
    spec.url = url;
    spec.title = "Opener Driver";
    auto done = std::make_shared<bool>(false);
    spec.on_page_load = [done](const shell::Window& window, const std::string& page,
                               shell::PageLoadEvent event) {
      if (event != shell::PageLoadEvent::Finished) return;
      std::cout << "finished " << page << std::endl;
      if (*done) return;
      *done = true;
      (void)window.eval("runCases();");
    };
    auto window = app.build_window(std::move(spec));
    if (!window) return std::unexpected(window.error());
    return {};
  });
  auto application = builder.build(shell::AppContext{});
  if (!application) {
    std::cerr << application.error() << "\n";
    return 1;
  }
  return application->run(nullptr);
}
