#pragma once
// Native menus of platform/gtk, shown from menu trees and rebuilt whenever a tree changes: menu
// bars, pop-up menus, tray menus. One set per backend. Main thread only, but for make().
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/shell/image.hpp"
#include "platform/shell/menu.hpp"

namespace velkora::shell::gtk {

struct LiveMenu;

class Menus : public std::enable_shared_from_this<Menus> {
 public:
  // Any thread.
  static std::shared_ptr<Menus> make();
  ~Menus();

  // A GtkMenu showing `node` and kept in step with it; `view` (may be null) is what the edit
  // and window items act on.
  GtkWidget* make_live_menu(std::shared_ptr<MenuNode> node, WebKitWebView* view);
  // Puts a bar showing `node` where the window's menu bar is (above the web view at first).
  void set_window_menu(GtkWindow* window, WebKitWebView* view, std::shared_ptr<MenuNode> node);
  // The shell's default bar (shell::default_menu): texts with mnemonics, and the edit items'
  // keys shown but left to the web view, which binds them itself, so that a page keeps seeing
  // its own Ctrl+Z or Ctrl+A.
  void show_default_bar(GtkWindow* window, WebKitWebView* view, std::shared_ptr<MenuNode> node);
  // The application-wide bar, for the windows given and those built later (install_app_menu).
  void set_app_menu(std::shared_ptr<MenuNode> node, const std::vector<GtkWindow*>& windows);
  // Gives a window just built the application-wide menu bar, when a page has set one.
  void install_app_menu(GtkWindow* window);

 private:
  Menus() = default;
  void replace_menu_bar(GtkWindow* window, WebKitWebView* view, std::shared_ptr<MenuNode> node,
                        bool shell_default);
  LiveMenu& track(GtkWidget* shell, std::shared_ptr<MenuNode> node, WebKitWebView* view, GtkAccelGroup* accel,
                  bool shell_default);
  void changed();

  std::vector<std::unique_ptr<LiveMenu>> live_;
  std::shared_ptr<MenuNode> app_menu_;
  std::atomic<bool> resync_queued_{false};
  std::shared_ptr<void> subscription_;
};

// A new pixbuf with the image's pixels.
GdkPixbuf* pixbuf_from(const RgbaImage& image);

}  // namespace velkora::shell::gtk
