// "app": what the application is, from the context it was built with.
#include "platform/core/core.hpp"
#include "platform/core/family.hpp"

namespace velkora::core {
namespace {

// The shell's own version: it ships with, and is versioned as, the application.
constexpr const char* kShellVersion = VELKORA_SHELL_VERSION;

CommandFn answer(std::function<nlohmann::json(const shell::AppContext&)> value) {
  return [value = std::move(value)](shell::Invoke& invoke) { invoke.respond(value(invoke.app.context())); };
}

}  // namespace

std::unique_ptr<shell::Plugin> make_app_family() {
  return std::make_unique<Family>(
      "app", with_app_listener_commands({
                 {"version", answer([](const auto& c) { return c.package_info.version.str(); })},
                 {"name", answer([](const auto& c) { return c.package_info.name; })},
                 {"identifier", answer([](const auto& c) { return c.config.identifier; })},
                 {"shell_version", answer([](const auto&) { return kShellVersion; })},
                 // The bundle keeps the application-bundle layout on every system.
                 {"bundle_type", answer([](const auto&) { return "app"; })},
                 {"supports_multiple_windows", answer([](const auto&) { return true; })},
             }));
}

}  // namespace velkora::core
