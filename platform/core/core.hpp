#pragma once
// The shell's own page commands, one family per plugin-like module; the composer hands them to
// the application builder like the plugins, and "plugin:NAME|..." reaches the family NAME.
#include <memory>
#include <vector>

#include "platform/shell/shell.hpp"

namespace velkora::core {

// Every family below, in that order.
std::vector<std::unique_ptr<shell::Plugin>> make_core_plugins();

std::unique_ptr<shell::Plugin> make_app_family();
std::unique_ptr<shell::Plugin> make_path_family();
std::unique_ptr<shell::Plugin> make_image_family();
std::unique_ptr<shell::Plugin> make_resources_family();
std::unique_ptr<shell::Plugin> make_menu_family();
std::unique_ptr<shell::Plugin> make_tray_family();
std::unique_ptr<shell::Plugin> make_window_family();
std::unique_ptr<shell::Plugin> make_webview_family();
std::unique_ptr<shell::Plugin> make_event_family();

// The app family's register_listener and remove_listener, kept with the event family's
// listeners (event.cpp), added to `commands`.
shell::CommandTable with_app_listener_commands(shell::CommandTable commands);

}  // namespace velkora::core
