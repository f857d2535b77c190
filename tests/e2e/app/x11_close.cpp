// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.
#include "tests/e2e/app/x11_close.hpp"

#include <X11/Xlib.h>

// Looks only at the root window's direct children and stops at the first one titled "Velkora"
// whose close message goes out. It returns false when the display cannot be opened, when no such
// window is found, or when XSendEvent reports failure.
bool close_main_window(const std::string& display_name) {
  Display* dpy = XOpenDisplay(display_name.c_str());
  if (!dpy) return false;
  bool sent = false;
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !sent; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name && std::string(name) == "Velkora") {
        // The event follows the WM_DELETE_WINDOW protocol: a WM_PROTOCOLS client message in 32-bit
        // format, with the delete atom in l[0] and a timestamp in l[1]. The application handles it
        // as a close request, so the window is not destroyed from outside.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = children[i];
        event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        sent = XSendEvent(dpy, children[i], False, NoEventMask, &event) != 0;
      }
      // XFetchName allocates the title, so it is freed on every pass, whether or not it matched.
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  // Pushes the queued client message out to the server before the connection is closed.
  XFlush(dpy);
  XCloseDisplay(dpy);
  return sent;
}

bool main_window_viewable(const std::string& display_name) {
  Display* dpy = XOpenDisplay(display_name.c_str());
  if (!dpy) return false;
  bool viewable = false;
  Window root = DefaultRootWindow(dpy), parent, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    // A matching window that is not viewable does not end the search, so a later window with the
    // same title can still make the result true. A match whose attributes cannot be read is
    // skipped.
    for (unsigned i = 0; i < count && !viewable; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(dpy, children[i], &name) && name && std::string(name) == "Velkora" &&
          XGetWindowAttributes(dpy, children[i], &attributes))
        viewable = attributes.map_state == IsViewable;
      if (name) XFree(name);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return viewable;
}
