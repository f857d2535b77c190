#pragma once
// Losing the X display ends the process from inside Xlib: GDK's handler exits at once, so the
// event loop never gets to deliver its exit event. This guard runs a callback first.
#include <functional>

namespace velkora::shell {

class DisplayLossGuard {
 public:
  // While the guard lives, a lost connection to the X display runs `on_loss` (once, on the
  // thread that noticed it) and then GDK's own handler, which ends the process with status 1.
  // Nothing in `on_loss` may touch GTK or the display. No effect on other GDK backends.
  explicit DisplayLossGuard(std::function<void()> on_loss);
  ~DisplayLossGuard();
  DisplayLossGuard(const DisplayLossGuard&) = delete;
  DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;

 private:
  bool installed_ = false;
};

}  // namespace velkora::shell
