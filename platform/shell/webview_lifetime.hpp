#pragma once
// When a window's web view goes: what pages own (resources, callbacks) goes with it.
#include <functional>

#include "platform/shell/shell.hpp"

namespace velkora::shell {

// Calls `gone` once when the window's web view has been destroyed: on the main thread, or at
// once on the calling thread when the web view is already gone. Defined by the backend.
void on_webview_gone(const Window& window, std::function<void()> gone);

}  // namespace velkora::shell
