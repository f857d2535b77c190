#include "platform/gtk/display_loss.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <atomic>

namespace velkora::shell {
namespace {

// Xlib takes a plain function for the whole process, so the callback lives here.
std::function<void()> g_on_loss;
XIOErrorHandler g_previous = nullptr;
std::atomic<bool> g_lost{false};

int on_io_error(Display* display) {
  if (!g_lost.exchange(true) && g_on_loss) g_on_loss();
  // GDK's handler reports the loss and ends the process; Xlib exits too if it returns.
  return g_previous ? g_previous(display) : 0;
}

}  // namespace

DisplayLossGuard::DisplayLossGuard(std::function<void()> on_loss) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  g_on_loss = std::move(on_loss);
  g_previous = XSetIOErrorHandler(&on_io_error);
  installed_ = true;
}

DisplayLossGuard::~DisplayLossGuard() {
  if (!installed_) return;
  XSetIOErrorHandler(g_previous);
  g_on_loss = nullptr;
}

}  // namespace velkora::shell
