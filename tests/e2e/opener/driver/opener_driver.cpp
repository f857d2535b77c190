// Loads a page in a real web view of a shell with the opener plugin, which puts its page script
// into every page, then runs the page's own `runCases()`, which reports what the script did. The
// context grants nothing, so no command reaches the desktop.
#include <iostream>
#include <string>

#include "platform/core/core.hpp"
#include "platform/plugins/plugins.hpp"
#include "tests/support/driver/startup.hpp"

using namespace velkora;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  testing::DriverApp driver;
  driver.plugins.push_back(plugins::make_opener_plugin());
  driver.window.url = argv[1];
  driver.window.title = "Opener Driver";
  driver.window.on_page_load =
      testing::on_finished_loads([](const shell::Window& window, const std::string& page, int count) {
        std::cout << "finished " << page << std::endl;
        if (count == 1) (void)window.eval("runCases();");
      });
  return testing::run_driver(std::move(driver));
}
