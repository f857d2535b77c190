// Menus on GTK: menu bars, pop-up menus and tray menus built from the shell's menu trees and
// rebuilt whenever a tree changes.
#include "platform/gtk/menus.hpp"

#include <string>
#include <vector>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/main_loop.hpp"

namespace velkora::shell::gtk {

// A menu shell on screen and the tree it shows.
struct LiveMenu {
  // The menu shell this entry keeps in step with its tree; the entry is dropped from its set when
  // this widget emits "destroy".
  GtkWidget* shell = nullptr;  // GtkMenuBar or GtkMenu
  std::shared_ptr<MenuNode> node;
  // What the edit and window items act on; null for a menu that has no web view behind it, in
  // which case those items do nothing.
  WebKitWebView* view = nullptr;
  // Null for pop-up and tray menus, so their keys are only shown next to the items and never
  // bound.
  GtkAccelGroup* accel = nullptr;  // menu bars: the window's group for the items' keys
  bool shell_default = false;      // the shell's default bar (Menus::show_default_bar)
};

namespace {

// Item pictures are scaled to this square whatever the image's shape: a 32x24 icon is drawn at
// 16x16.
constexpr int kIconSize = 16;

// Signal data of one item. The "activate" connection owns it, and release frees it when that
// connection goes away with the item.
struct ItemBinding {
  std::shared_ptr<MenuNode> node;
  WebKitWebView* view;
  static void release(gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }
};

// Null for every item that is not an edit command; run_predefined and make_item both use that to
// tell edit items from the others.
const char* editing_command(PredefinedItem item) {
  switch (item) {
    case PredefinedItem::Undo:
      return WEBKIT_EDITING_COMMAND_UNDO;
    case PredefinedItem::Redo:
      return WEBKIT_EDITING_COMMAND_REDO;
    case PredefinedItem::Cut:
      return WEBKIT_EDITING_COMMAND_CUT;
    case PredefinedItem::Copy:
      return WEBKIT_EDITING_COMMAND_COPY;
    case PredefinedItem::Paste:
      return WEBKIT_EDITING_COMMAND_PASTE;
    case PredefinedItem::SelectAll:
      return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default:
      return nullptr;
  }
}

// Edit commands go to the web view itself. Window items act on the view's toplevel and are skipped
// when the view is not inside a GtkWindow.
void run_predefined(PredefinedItem item, WebKitWebView* view) {
  if (const char* command = editing_command(item)) {
    if (view) webkit_web_view_execute_editing_command(view, command);
    return;
  }
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  if (!top || !GTK_IS_WINDOW(top)) return;
  GtkWindow* window = GTK_WINDOW(top);
  GdkWindow* gdk = gtk_widget_get_window(top);
  // A window that is not realized has no GdkWindow, so its state is empty and Fullscreen then
  // makes it fullscreen.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  switch (item) {
    case PredefinedItem::CloseWindow:
      gtk_window_close(window);
      break;
    case PredefinedItem::Minimize:
      gtk_window_iconify(window);
      break;
    case PredefinedItem::Maximize:
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
      break;
    case PredefinedItem::Fullscreen:
      if (state & GDK_WINDOW_STATE_FULLSCREEN)
        gtk_window_unfullscreen(window);
      else
        gtk_window_fullscreen(window);
      break;
    default:
      break;
  }
}

// Activation handler of every item except separators, which never get one.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* binding = static_cast<ItemBinding*>(data);
  // A copy: the page's callback may change the tree, which rebuilds (and frees) this widget.
  const std::shared_ptr<MenuNode> node = binding->node;
  if (const auto predefined = node->predefined()) {
    // Quit is the application's: the node's own action ends it.
    if (*predefined == PredefinedItem::Quit) return node->activate();
    return run_predefined(*predefined, binding->view);
  }
  if (node->kind() == MenuKind::Check)
    return node->activate(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
  node->activate();
}

void fill(LiveMenu& live, GtkWidget* shell, const MenuNode& node);

// Picks the widget for an item's text. The default bar's mnemonic items are plain menu items
// whatever the node's kind, so there an icon item shows no picture.
GtkWidget* labelled_item(const MenuNode& node, const std::string& text, bool mnemonic) {
  if (mnemonic) return gtk_menu_item_new_with_mnemonic(text.c_str());
  if (node.kind() == MenuKind::Check) return gtk_check_menu_item_new_with_label(text.c_str());
  if (node.kind() != MenuKind::Icon || !node.icon()) return gtk_menu_item_new_with_label(text.c_str());
  // An item with a picture before its text (the image menu item of old is deprecated).
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GdkPixbuf* full = pixbuf_from(*node.icon());
  // The scaled copy is a separate pixbuf, so both the full one and the copy are released once the
  // image widget has been made from the copy.
  GdkPixbuf* small = gdk_pixbuf_scale_simple(full, kIconSize, kIconSize, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  GtkWidget* image = gtk_image_new_from_pixbuf(small);
  g_object_unref(small);
  GtkWidget* label = gtk_accel_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // Tying the label to the item lets it show an accelerator added to the item, as plain labelled
  // items already do.
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(item), box);
  return item;
}

// Depth-first search for the first accelerator label: a plain item's own child, or the one packed
// inside an icon item's box.
GtkAccelLabel* accel_label_of(GtkWidget* widget) {
  if (GTK_IS_ACCEL_LABEL(widget)) return GTK_ACCEL_LABEL(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkAccelLabel* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = accel_label_of(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// Builds one item widget from a node, recursing through fill for submenus, which share the live
// menu's view and accelerator group.
GtkWidget* make_item(LiveMenu& live, const std::shared_ptr<MenuNode>& node) {
  if (node->predefined() == PredefinedItem::Separator) return gtk_separator_menu_item_new();
  const std::string text = node->text();
  GtkWidget* item = labelled_item(*node, text, live.shell_default);
  if (node->kind() == MenuKind::Check)
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked() ? TRUE : FALSE);
  gtk_widget_set_sensitive(item, node->enabled() ? TRUE : FALSE);
  if (node->kind() == MenuKind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    if (live.accel) gtk_menu_set_accel_group(GTK_MENU(sub), live.accel);
    fill(live, sub, *node);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    // Menus are not children of the window: show them too, or their accelerators stay dead.
    if (live.shell_default) gtk_widget_show_all(sub);
    return item;
  }
  if (const auto accelerator = node->native_accelerator()) {
    guint key = 0;
    GdkModifierType mods{};
    // A string that does not parse leaves key at 0, and then the item gets neither a binding nor a
    // shown key.
    gtk_accelerator_parse(accelerator->c_str(), &key, &mods);
    // The default bar's edit keys are the web view's own: shown, not claimed.
    const bool engine_key = live.shell_default && node->predefined() && editing_command(*node->predefined());
    // Only a bar with the window's group really binds the key; a pop-up menu, or a default-bar
    // edit item, just shows it on its label.
    if (key != 0 && live.accel && !engine_key) {
      gtk_widget_add_accelerator(item, "activate", live.accel, key, mods, GTK_ACCEL_VISIBLE);
    } else if (key != 0) {
      if (GtkAccelLabel* label = accel_label_of(item)) gtk_accel_label_set_accel(label, key, mods);
    }
  }
  g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new ItemBinding{node, live.view},
                        &ItemBinding::release, GConnectFlags{});
  return item;
}

// Declared ahead because it and make_item call each other for nested submenus.
void fill(LiveMenu& live, GtkWidget* shell, const MenuNode& node) {
  for (const auto& child : node.children())
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), make_item(live, child));
}

// Empties the shell and refills it from the current tree. Destroying an old item also frees its
// ItemBinding and its submenu.
void rebuild(LiveMenu& live) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(live.shell));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  fill(live, live.shell, *live.node);
  gtk_widget_show_all(live.shell);
}

// Searches the window's widget tree for its menu bar, without descending into menus, whose items
// never hold a bar.
GtkWidget* find_menu_bar(GtkWidget* widget) {
  if (GTK_IS_MENU_BAR(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget) || GTK_IS_MENU_SHELL(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_menu_bar(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

WebKitWebView* find_web_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// One accelerator group per window, made on first use and kept as object data that is released
// with the window. Successive bars of that window reuse it.
GtkAccelGroup* window_accel_group(GtkWindow* window) {
  constexpr const char* kKey = "velkora-page-menu-accel";
  auto* accel = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window), kKey));
  if (!accel) {
    accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    g_object_set_data_full(G_OBJECT(window), kKey, accel, g_object_unref);
  }
  return accel;
}

// Connected to a pop-up's "deactivate"; the extra reference keeps the menu alive until the idle
// callback has destroyed it.
void destroy_later(GtkMenuShell* menu, gpointer) {
  // The picked item is activated after its menu is deactivated: destroy only once that is done.
  g_object_ref(menu);
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      menu);
}

// Signal data of a menu shell on screen: its entry in its set, if the set is still there.
struct Tracked {
  // Weak, so a shell destroyed after its set is gone has nothing to erase.
  std::weak_ptr<Menus> menus;
  LiveMenu* live;
};

}  // namespace

std::shared_ptr<Menus> Menus::make() {
  std::shared_ptr<Menus> menus(new Menus);
  // The callback holds only a weak pointer, so the subscription kept inside the set does not keep
  // the set alive.
  menus->subscription_ = watch_menu_changes([weak = std::weak_ptr(menus)] {
    if (auto self = weak.lock()) self->changed();
  });
  return menus;
}

Menus::~Menus() = default;

// Changes come in bursts (a page building a menu item by item): one rebuild per burst.
void Menus::changed() {
  // Example: three changes in one burst. The first sets the flag and posts; the next two find it
  // set and return, so one rebuild covers all three.
  if (resync_queued_.exchange(true)) return;
  post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // The flag is cleared before rebuilding, so a change arriving after this point queues another
    // pass.
    self->resync_queued_ = false;
    // Rebuilding runs no page code, so the list stays as it is meanwhile.
    for (const auto& live : self->live_) rebuild(*live);
  });
}

LiveMenu& Menus::track(GtkWidget* shell, std::shared_ptr<MenuNode> node, WebKitWebView* view,
                       GtkAccelGroup* accel, bool shell_default) {
  // Each entry lives in its own allocation, so the returned reference and the pointer in the
  // destroy handler's data stay valid while live_ grows.
  auto live = std::make_unique<LiveMenu>(LiveMenu{shell, std::move(node), view, accel, shell_default});
  LiveMenu& ref = *live;
  live_.push_back(std::move(live));
  g_signal_connect_data(
      shell, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* tracked = static_cast<Tracked*>(data);
        if (auto menus = tracked->menus.lock())
          std::erase_if(menus->live_, [&](const auto& entry) { return entry.get() == tracked->live; });
      }),
      new Tracked{weak_from_this(), &ref},
      [](gpointer data, GClosure*) { delete static_cast<Tracked*>(data); }, GConnectFlags{});
  return ref;
}

GtkWidget* Menus::make_live_menu(std::shared_ptr<MenuNode> node, WebKitWebView* view) {
  GtkWidget* menu = gtk_menu_new();
  LiveMenu& live = track(menu, std::move(node), view, nullptr, false);
  fill(live, menu, *live.node);
  gtk_widget_show_all(menu);
  return menu;
}

void Menus::replace_menu_bar(GtkWindow* window, WebKitWebView* view, std::shared_ptr<MenuNode> node,
                             bool shell_default) {
  // The old bar's place is reused; with no bar yet, the new one goes into the web view's parent at
  // position 0, above the view.
  GtkWidget* old = find_menu_bar(GTK_WIDGET(window));
  GtkWidget* parent = old ? gtk_widget_get_parent(old) : gtk_widget_get_parent(GTK_WIDGET(view));
  // Only a box can hold the bar in line with the view; otherwise the window keeps whatever it had.
  if (!parent || !GTK_IS_BOX(parent)) return;
  int position = 0;
  if (old) {
    gtk_container_child_get(GTK_CONTAINER(parent), old, "position", &position, nullptr);
    gtk_widget_destroy(old);
  }
  GtkWidget* bar = gtk_menu_bar_new();
  LiveMenu& live = track(bar, std::move(node), view, window_accel_group(window), shell_default);
  fill(live, bar, *live.node);
  gtk_box_pack_start(GTK_BOX(parent), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(parent), bar, position);
  gtk_widget_show_all(bar);
}

void Menus::set_window_menu(GtkWindow* window, WebKitWebView* view, std::shared_ptr<MenuNode> node) {
  replace_menu_bar(window, view, std::move(node), false);
}

void Menus::show_default_bar(GtkWindow* window, WebKitWebView* view, std::shared_ptr<MenuNode> node) {
  replace_menu_bar(window, view, std::move(node), true);
}

// Kept, so that install_app_menu can later give the same tree to windows built after this call.
void Menus::set_app_menu(std::shared_ptr<MenuNode> node, const std::vector<GtkWindow*>& windows) {
  app_menu_ = std::move(node);
  for (GtkWindow* window : windows) install_app_menu(window);
}

void Menus::install_app_menu(GtkWindow* window) {
  // Does nothing until an application menu has been set, or when the window holds no web view.
  if (!app_menu_) return;
  if (WebKitWebView* view = find_web_view(GTK_WIDGET(window)))
    replace_menu_bar(window, view, app_menu_, false);
}

GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  // The pixels are copied into the bytes; the pixbuf takes its own reference to them, so ours is
  // dropped here. Rows are packed at 4 bytes per pixel, e.g. 16 pixels wide gives a stride of 64.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

std::expected<void, std::string> GtkBackend::set_window_menu(const Window& window,
                                                             std::shared_ptr<MenuNode> menu) {
  // Runs where the window's web view is available; a view not yet inside a GtkWindow gets no bar.
  return window.with_webview([menus = menus_, menu = std::move(menu)](NativeWebview* native) {
    auto* view = reinterpret_cast<WebKitWebView*>(native);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (GTK_IS_WINDOW(top)) menus->set_window_menu(GTK_WINDOW(top), view, menu);
  });
}

std::expected<void, std::string> GtkBackend::set_app_menu(std::shared_ptr<MenuNode> menu) {
  // The window list is read on the main thread, where windows_ is kept; entries without a window
  // widget are skipped.
  return run_on_main_thread([this, menu = std::move(menu)] {
    std::vector<GtkWindow*> windows;
    for (const auto& [label, core] : windows_)
      if (core->state()->window) windows.push_back(GTK_WINDOW(core->state()->window));
    menus_->set_app_menu(menu, windows);
  });
}

std::expected<void, std::string> GtkBackend::popup_menu(const Window& window, std::shared_ptr<MenuNode> menu,
                                                        std::optional<MenuPosition> at) {
  return window.with_webview([menus = menus_, menu = std::move(menu), at](NativeWebview* native) {
    auto* view = reinterpret_cast<WebKitWebView*>(native);
    // The pop-up is tracked like any live menu, so tree changes rebuild it while it is open.
    GtkWidget* popup = menus->make_live_menu(menu, view);
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(view), nullptr);
    g_signal_connect(popup, "deactivate", G_CALLBACK(destroy_later), nullptr);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view));
    // A view with no GdkWindow cannot anchor a pop-up; destroying it right away also removes it
    // from the tracked set.
    if (!gdk) return gtk_widget_destroy(popup);
    // A page's command is no input event: the menu gets a press of the pointer to take its
    // grab from, as if the user had just clicked.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // The event holds its own reference to the window, which gdk_event_free releases below.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(trigger,
                         gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
    if (at) {
      // A 1x1 rectangle at the given point in the view's window coordinates, with the menu's
      // top-left corner placed on it.
      const GdkRectangle rect{static_cast<int>(at->x), static_cast<int>(at->y), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                             trigger);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), trigger);
    }
    gdk_event_free(trigger);
  });
}

}  // namespace velkora::shell::gtk
