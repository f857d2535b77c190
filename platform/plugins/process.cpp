// "process": exit and restart, asked for by a page. Both go through the shell's exit sequence,
// so the exit event runs (and the server is killed) before the process ends.
#include <climits>

#include "platform/plugins/plugins.hpp"
#include "platform/shell/command.hpp"

namespace velkora::plugins {
namespace {

void exit_command(shell::Invoke& invoke) {
  const auto code = invoke.args.find("code");
  if (code == invoke.args.end() || !code->is_number_integer() || code->get<long long>() < INT_MIN ||
      code->get<long long>() > INT_MAX)
    return invoke.respond(shell::fail(shell::invalid_args("code", "expected a 32-bit integer")));
  invoke.respond(nlohmann::json(nullptr));
  invoke.app.exit(static_cast<int>(code->get<long long>()));
}

void restart_command(shell::Invoke& invoke) {
  // Refused while the page can still hear it: nothing quits for a restart that cannot start.
  if (auto ready = invoke.app.can_restart(); !ready) return invoke.respond(shell::fail(ready.error()));
  invoke.respond(nlohmann::json(nullptr));
  invoke.app.restart();
}

}  // namespace

std::unique_ptr<shell::Plugin> make_process_plugin() {
  return std::make_unique<shell::CommandFamily>("process", shell::CommandTable{
                                                               {"exit", exit_command},
                                                               {"restart", restart_command},
                                                           });
}

}  // namespace velkora::plugins
