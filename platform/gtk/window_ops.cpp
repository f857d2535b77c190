// Windows and the display for page commands, on GTK. The web view sits in a vertical box below
// the window's menu bar, so the web view's area is the window's client area less that bar.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "platform/shell/backend.hpp"

namespace velkora::shell {
namespace {

WebKitWebView* web_view(NativeWebview* view) {
  return reinterpret_cast<WebKitWebView*>(view);
}

GtkWindow* window_of(NativeWebview* view) {
  return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(web_view(view))));
}

// Rounds halves away from zero: 2.5 becomes 3, and -2.5 becomes -3.
int to_pixels(double logical) {
  return static_cast<int>(std::lround(logical));
}

// The height of what the window shows above or below the web view (the menu bar). Natural
// heights, not allocations, so that it holds before the window is first shown.
int chrome_height(NativeWebview* view) {
  // Sums the natural heights of the visible children of the view's box, leaving out the view
  // itself. With a 28-pixel menu bar this gives 28. It gives 0 when the view is not packed in a
  // box.
  GtkWidget* page = GTK_WIDGET(web_view(view));
  GtkWidget* parent = gtk_widget_get_parent(page);
  if (!parent || !GTK_IS_BOX(parent)) return 0;
  int height = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
  for (GList* c = children; c; c = c->next) {
    auto* child = GTK_WIDGET(c->data);
    if (child == page || !gtk_widget_get_visible(child)) continue;
    int natural = 0;
    gtk_widget_get_preferred_height(child, nullptr, &natural);
    height += natural;
  }
  g_list_free(children);
  return height;
}

// The window's client area: its real size once mapped, the size it will ask for before.
Size client_size(GtkWindow* window) {
  int width = 0;
  int height = 0;
  // The size without the window manager's frame.
  gtk_window_get_size(window, &width, &height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

// Null until the window is realized. Callers then fall back to what GTK has been asked for.
GdkWindow* realized(GtkWindow* window) {
  return gtk_widget_get_realized(GTK_WIDGET(window)) ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
}

Monitor describe(GdkMonitor* monitor) {
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  const char* model = gdk_monitor_get_model(monitor);
  Monitor out;
  if (model) out.name = model;
  out.position = {static_cast<double>(geometry.x), static_cast<double>(geometry.y)};
  out.size = {static_cast<double>(geometry.width), static_cast<double>(geometry.height)};
  out.scale_factor = gdk_monitor_get_scale_factor(monitor);
  return out;
}

GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  // Once realized, the monitor holding most of the window. Before that, the monitor under the
  // requested top-left corner.
  if (GdkWindow* native = realized(window)) return gdk_display_get_monitor_at_window(display, native);
  int x = 0;
  int y = 0;
  gtk_window_get_position(window, &x, &y);
  return gdk_display_get_monitor_at_point(display, x, y);
}

bool has_state(GtkWindow* window, GdkWindowState state) {
  GdkWindow* native = realized(window);
  // An unrealized window reports none of these states.
  return native && (gdk_window_get_state(native) & state) != 0;
}

// Centers the frame, not the client area, on the monitor's work area, which leaves out panels. For
// a work area at x 0 and 1920 wide, with a frame 1000 wide, x becomes 460.
void center(GtkWindow* window, NativeWebview* view) {
  GdkMonitor* monitor = monitor_of(window);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  const Size frame = outer_size(view);
  gtk_window_move(window, area.x + (area.width - to_pixels(frame.width)) / 2,
                  area.y + (area.height - to_pixels(frame.height)) / 2);
}

// The window manager places a window anew each time it is mapped: a hidden window comes back
// where it was.
constexpr const char* kHiddenAt = "velkora-hidden-at";

// Does nothing for a window that is already hidden, so a saved position is not overwritten. The
// point is owned by the window object and freed with g_free when it is replaced or the window
// goes.
void hide(GtkWindow* window) {
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) return;
  auto* at = g_new(GdkPoint, 1);
  gtk_window_get_position(window, &at->x, &at->y);
  g_object_set_data_full(G_OBJECT(window), kHiddenAt, at, g_free);
  gtk_widget_hide(GTK_WIDGET(window));
}

void show(GtkWindow* window) {
  if (const auto* at = static_cast<const GdkPoint*>(g_object_get_data(G_OBJECT(window), kHiddenAt)))
    gtk_window_move(window, at->x, at->y);
  // Clearing the data frees the stored point, so a later show leaves placement to the window
  // manager.
  g_object_set_data(G_OBJECT(window), kHiddenAt, nullptr);
  gtk_widget_show(GTK_WIDGET(window));
}

void toggle_devtools(NativeWebview* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(web_view(view));
  // Developer extras are switched on first, since the inspector works only with them.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(web_view(view));
  // The inspector has a web view of its own exactly while it is shown.
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
}

// Compares the name's last five characters, lowercased, with "-dark": "Adwaita-Dark" matches, and
// "dark" is too short.
bool ends_with_dark(std::string_view name) {
  constexpr std::string_view suffix = "-dark";
  if (name.size() < suffix.size()) return false;
  const auto tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (g_ascii_tolower(tail[i]) != suffix[i]) return false;
  return true;
}

}  // namespace

std::string window_title(NativeWebview* view) {
  const char* title = gtk_window_get_title(window_of(view));
  // An empty string when the window has no title.
  return title ? title : "";
}

std::string current_page_url(NativeWebview* view) {
  const char* uri = webkit_web_view_get_uri(web_view(view));
  return uri ? uri : "";
}

Size inner_size(NativeWebview* view) {
  Size size = client_size(window_of(view));
  // The client height less the bar, never below 0: 600 less 28 gives 572.
  size.height = std::max(0.0, size.height - chrome_height(view));
  return size;
}

Point inner_position(NativeWebview* view) {
  const Point outer = outer_position(view);
  GtkWindow* window = window_of(view);
  const Point offset = webview_offset(view);
  GdkWindow* native = realized(window);
  // Before realization, the requested outer position plus the expected offset. After it, the
  // client area's origin on screen plus the view's real offset in the window.
  if (!native) return {outer.x + offset.x, outer.y + offset.y};
  int x = 0;
  int y = 0;
  gdk_window_get_origin(native, &x, &y);
  return {x + offset.x, y + offset.y};
}

Size outer_size(NativeWebview* view) {
  GtkWindow* window = window_of(view);
  GdkWindow* native = realized(window);
  if (!native) return client_size(window);
  GdkRectangle frame;
  // The frame extents include the decorations. Before realization there are none to measure, so
  // the size is the client size.
  gdk_window_get_frame_extents(native, &frame);
  return {static_cast<double>(frame.width), static_cast<double>(frame.height)};
}

Point outer_position(NativeWebview* view) {
  GtkWindow* window = window_of(view);
  GdkWindow* native = realized(window);
  if (!native) {
    int x = 0;
    int y = 0;
    gtk_window_get_position(window, &x, &y);
    return {static_cast<double>(x), static_cast<double>(y)};
  }
  GdkRectangle frame;
  gdk_window_get_frame_extents(native, &frame);
  return {static_cast<double>(frame.x), static_cast<double>(frame.y)};
}

Point webview_offset(NativeWebview* view) {
  GtkWidget* page = GTK_WIDGET(web_view(view));
  int x = 0;
  int y = 0;
  if (gtk_widget_get_realized(page) &&
      gtk_widget_translate_coordinates(page, GTK_WIDGET(window_of(view)), 0, 0, &x, &y))
    return {static_cast<double>(x), static_cast<double>(y)};
  // Without a realized view, the view is taken to sit at the left edge just below the chrome.
  return {0, static_cast<double>(chrome_height(view))};
}

double scale_factor(NativeWebview* view) {
  // An integer factor: 1 or 2, never 1.5.
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_of(view)));
}

bool window_flag(NativeWebview* view, WindowFlag flag) {
  GtkWindow* window = window_of(view);
  switch (flag) {
    case WindowFlag::Visible:
      return gtk_widget_get_visible(GTK_WIDGET(window));
    case WindowFlag::Focused:
      return gtk_window_is_active(window);
    case WindowFlag::Maximized:
      return gtk_window_is_maximized(window);
    case WindowFlag::Minimized:
      return has_state(window, GDK_WINDOW_STATE_ICONIFIED);
    case WindowFlag::Fullscreen:
      return has_state(window, GDK_WINDOW_STATE_FULLSCREEN);
    case WindowFlag::AlwaysOnTop:
      return has_state(window, GDK_WINDOW_STATE_ABOVE);
    // GTK maximizes exactly the windows the user can resize.
    case WindowFlag::Resizable:
    case WindowFlag::Maximizable:
      // So Maximizable always equals Resizable.
      return gtk_window_get_resizable(window);
    case WindowFlag::Decorated:
      return gtk_window_get_decorated(window);
    case WindowFlag::Closable:
      return gtk_window_get_deletable(window);
    case WindowFlag::Enabled:
      return gtk_widget_is_sensitive(GTK_WIDGET(window));
    // GTK offers no way to take minimizing away from a normal window.
    case WindowFlag::Minimizable:
      return true;
  }
  return false;
}

Theme window_theme(NativeWebview* view) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(window_of(view)));
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name,
               nullptr);
  // Dark when the application prefers a dark theme or the theme's name ends in "-dark" in any
  // case.
  const bool dark = prefer_dark || (theme_name && ends_with_dark(theme_name));
  g_free(theme_name);
  return dark ? Theme::Dark : Theme::Light;
}

std::optional<Monitor> window_monitor(NativeWebview* view) {
  GdkMonitor* monitor = monitor_of(window_of(view));
  if (!monitor) return std::nullopt;
  return describe(monitor);
}

void window_action(NativeWebview* view, WindowAction action) {
  GtkWindow* window = window_of(view);
  switch (action) {
    case WindowAction::Center:
      return center(window, view);
    case WindowAction::Close:
      // Goes through delete-event, which a handler may refuse. Destroy below does not.
      return gtk_window_close(window);
    case WindowAction::Destroy:
      return gtk_widget_destroy(GTK_WIDGET(window));
    case WindowAction::Hide:
      return hide(window);
    case WindowAction::Show:
      return show(window);
    case WindowAction::Focus:
      return gtk_window_present(window);
    case WindowAction::ToggleMaximize:
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
      return;
    case WindowAction::ToggleDevtools:
      return toggle_devtools(view);
  }
}

void set_inner_size(NativeWebview* view, Size size) {
  // Adds the bar back to the requested page height, with each side at least 1 pixel. For 800 by
  // 572 with a 28-pixel bar, the window asks for 800 by 600.
  gtk_window_resize(window_of(view), std::max(1, to_pixels(size.width)),
                    std::max(1, to_pixels(size.height) + chrome_height(view)));
}

void set_min_inner_size(NativeWebview* view, Size size) {
  GdkGeometry hints{};
  hints.min_width = to_pixels(size.width);
  // The chrome is measured once, now. A bar shown or hidden later does not update this minimum.
  hints.min_height = to_pixels(size.height) + chrome_height(view);
  gtk_window_set_geometry_hints(window_of(view), nullptr, &hints, GDK_HINT_MIN_SIZE);
}

std::vector<Monitor> monitors() {
  GdkDisplay* display = gdk_display_get_default();
  std::vector<Monitor> all;
  // With no default display, the list is empty.
  if (!display) return all;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i)
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) all.push_back(describe(monitor));
  return all;
}

std::optional<Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor) return std::nullopt;
  return describe(monitor);
}

std::optional<Monitor> monitor_at(Point point) {
  for (const Monitor& monitor : monitors()) {
    // Rectangles are half-open, so a point on a shared edge belongs to the right or lower monitor.
    // The first match in the display's order wins.
    if (point.x >= monitor.position.x && point.y >= monitor.position.y &&
        point.x < monitor.position.x + monitor.size.width &&
        point.y < monitor.position.y + monitor.size.height)
      return monitor;
  }
  return std::nullopt;
}

Point cursor_position() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  double x = 0;
  double y = 0;
  // Stays at (0, 0) when there is no display, seat or pointer.
  if (pointer) gdk_device_get_position_double(pointer, nullptr, &x, &y);
  return {x, y};
}

}  // namespace velkora::shell
