#pragma once
// The shell's own page commands, one family per plugin-like module ("app", "window", "webview",
// "event", "path", "image", "resources", "menu", "tray"); the bridge routes "plugin:NAME|..." to
// the family called NAME.
#include <memory>
#include <vector>

#include "platform/shell/shell.hpp"

namespace velkora::core {

std::vector<std::unique_ptr<shell::Plugin>> make_core_plugins();

}  // namespace velkora::core
