#pragma once
// Native menus of platform/gtk, shared by the menu bar, pop-up and tray code. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>

#include "platform/shell/image.hpp"
#include "platform/shell/menu.hpp"

namespace velkora::shell::gtk {

// Queues `fn` to the main loop; never runs it on the calling thread.
void post(std::function<void()> fn);

// A GtkMenu showing `node` and kept in step with it; `view` (may be null) is what the edit
// and window items act on.
GtkWidget* make_live_menu(std::shared_ptr<MenuNode> node, WebKitWebView* view);

// Gives a window just built the application-wide menu bar, when a page has set one.
void install_app_menu(GtkWindow* window);

// A new pixbuf with the image's pixels.
GdkPixbuf* pixbuf_from(const RgbaImage& image);

}  // namespace velkora::shell::gtk
