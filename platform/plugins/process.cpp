// "process": exit and restart, asked for by a page. Both go through the shell's exit sequence,
// so the exit event runs (and the server is killed) before the process ends.
#include <climits>

#include "platform/plugins/plugins.hpp"

namespace velkora::plugins {
namespace {

class ProcessPlugin : public shell::Plugin {
 public:
  std::string_view name() const override { return "process"; }
  std::expected<void, std::string> initialize(shell::App&, const nlohmann::json&) override { return {}; }

  void invoke(std::string_view name, shell::Invoke& invoke) override {
    if (name == "exit") {
      const auto code = invoke.args.find("code");
      if (code == invoke.args.end() || !code->is_number_integer() || code->get<long long>() < INT_MIN ||
          code->get<long long>() > INT_MAX) {
        invoke.respond(std::unexpected(nlohmann::json("invalid args `code`: expected a 32-bit integer")));
        return;
      }
      invoke.respond(nlohmann::json(nullptr));
      invoke.app->exit(static_cast<int>(code->get<long long>()));
    } else if (name == "restart") {
      // Refused while the page can still hear it: nothing quits for a restart that cannot start.
      if (auto ready = invoke.app->can_restart(); !ready) {
        invoke.respond(std::unexpected(nlohmann::json(ready.error())));
        return;
      }
      invoke.respond(nlohmann::json(nullptr));
      invoke.app->restart();
    } else {
      shell::Plugin::invoke(name, invoke);
    }
  }
};

}  // namespace

std::unique_ptr<shell::Plugin> make_process_plugin() {
  return std::make_unique<ProcessPlugin>();
}

}  // namespace velkora::plugins
