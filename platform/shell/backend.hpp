#pragma once
// Everything a platform backend supplies, in one place: the `Backend` class (one per application)
// and the operations on a native web view that page commands run. A new backend implements all of
// this and nothing else: the page-command bridge, its page scripts and the built-in origin's
// answers come ready-made from platform/bridge/host.hpp, so a backend only carries messages.
//
// The backends: platform/gtk (GTK 3 + WebKitGTK, the product's; gtk_backend.hpp is its map) and
// platform/shell/fake (records what is asked, for tests). The executable links exactly one, which
// defines make_backend() and the free functions below.
//
// Threads: the backend owns the main thread's event loop. Members say where they may be called;
// everything the backend calls back into the program (setup, run events, page-load handlers,
// page watchers, drop listeners, menu activations, tray events) runs on the main thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/menu.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/tray.hpp"
#include "platform/shell/website_data.hpp"
#include "platform/shell/window_ops.hpp"

namespace velkora::shell {

// What a page watcher hears, for every window of its application: a new page has replaced the
// previous one (the navigation was committed), or the window and its web view are gone.
enum class PageChange { Replaced, Closed };
using PageWatcher = std::function<void(const std::string& label, PageChange)>;

// Called on the main thread with the absolute paths of the files and folders the user dropped
// onto a window whose drag-and-drop handler is on.
using DropListener = std::function<void(const Window&, const std::vector<std::filesystem::path>&)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // --- The event loop and the application's end.
  // Runs the event loop: `setup` once when the loop is ready, before anything else; an error
  // from it is fatal ("Failed to setup app: ..."). Then RunEvent::Ready, and the other events
  // as they come. Every way out (the Quit menu item, closing the last window, SIGINT, SIGTERM,
  // SIGHUP, request_exit, request_restart) delivers RunEvent::ExitRequested and then
  // RunEvent::Exit, once and last; from then on window handles refuse work. Returns the exit
  // code: the one given to request_exit, else 0.
  // If SIGINT, SIGTERM or SIGHUP comes while `setup` pauses (setup_pause), setup returns
  // early and the loop delivers ExitRequested and Exit without Ready.
  virtual int run(const std::function<std::expected<void, std::string>()>& setup,
                  const std::function<void(RunEvent)>& on_event) = 0;
  // Main thread, inside the setup step: waits `duration` while the loop does the shell's own
  // work (windows, the web engine, signals). Nothing of the program's runs meanwhile: queued
  // work, run events and page answers wait until the setup step has returned. False when a
  // signal asked the application to end: the setup step should then return at once. The
  // default only sleeps.
  virtual bool setup_pause(std::chrono::milliseconds duration);
  // Any thread.
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
  virtual bool restart_requested() const = 0;
  // Called once by the build, after the plugins are initialised: the application the backend
  // serves page commands for. A backend makes its bridge::Host here and keeps the application
  // weakly (the application owns the backend).
  virtual void attach(const App& app) = 0;

  // --- Windows.
  // Main thread. The window's menu bar is the default one (default_menu) until a page sets one.
  virtual std::expected<Window, std::string> build_window(WindowSpec spec) = 0;
  // Queues `fn` to the main thread from any thread; an error when the loop takes no more work.
  virtual std::expected<void, std::string> run_on_main_thread(std::function<void()> fn) = 0;
  // Main thread: the open windows.
  virtual std::vector<Window> open_windows() const = 0;
  // Any thread: `watcher` hears of page changes in every window of this application from now
  // on. The only way to learn that a web view has gone.
  virtual void watch_pages(PageWatcher watcher) = 0;

  // --- Menus, tray icons. Any thread; each queues its work to the main thread and keeps the
  // native menus in step with their trees (watch_menu_changes). An error means the window (or
  // the loop) is gone.
  virtual std::expected<void, std::string> set_window_menu(const Window& window,
                                                           std::shared_ptr<MenuNode> menu) = 0;
  // Every open window's menu bar of this application, and that of its windows built later.
  virtual std::expected<void, std::string> set_app_menu(std::shared_ptr<MenuNode> menu) = 0;
  // At the pointer when `at` is absent.
  virtual std::expected<void, std::string> popup_menu(const Window& window, std::shared_ptr<MenuNode> menu,
                                                      std::optional<MenuPosition> at) = 0;
  virtual std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(TraySpec spec) = 0;

  // Listeners are added while the application is built, before the loop runs.
  void add_drop_listener(DropListener listener) { drop_listeners_.push_back(std::move(listener)); }

 protected:
  void notify_drop(const Window& window, const std::vector<std::filesystem::path>& paths) const {
    for (const DropListener& listener : drop_listeners_) listener(window, paths);
  }

 private:
  std::vector<DropListener> drop_listeners_;
};

// Defined by the backend library the executable links; main thread.
std::expected<std::unique_ptr<Backend>, std::string> make_backend(const AppContext& context);

// --- What page commands ask of one web view and of the display, defined by the backend library.
// Main thread only: call these inside a Window::with_webview closure (or a
// Backend::run_on_main_thread one) with the web view it hands over. Sizes and positions are
// logical pixels (multiply by the scale factor for device pixels); positions are screen
// coordinates unless said otherwise.
std::string window_title(NativeWebview* view);
// The page's URL as the web view holds it now; empty before the first load.
std::string current_page_url(NativeWebview* view);
// The web view's area.
Size inner_size(NativeWebview* view);
Point inner_position(NativeWebview* view);
// The window with its frame (title bar and borders drawn by the window manager).
Size outer_size(NativeWebview* view);
Point outer_position(NativeWebview* view);
// The web view's area within its window.
Point webview_offset(NativeWebview* view);
double scale_factor(NativeWebview* view);
bool window_flag(NativeWebview* view, WindowFlag flag);
Theme window_theme(NativeWebview* view);
std::optional<Monitor> window_monitor(NativeWebview* view);
void window_action(NativeWebview* view, WindowAction action);
// Resizes the window so that its web view gets `size`.
void set_inner_size(NativeWebview* view, Size size);
// The smallest web-view area the user can resize the window to.
void set_min_inner_size(NativeWebview* view, Size size);
// The web view's website data store; completions run on the main thread.
std::shared_ptr<WebsiteDataStore> website_data_store(NativeWebview* view);

std::vector<Monitor> monitors();
std::optional<Monitor> primary_monitor();
std::optional<Monitor> monitor_at(Point point);
Point cursor_position();

}  // namespace velkora::shell
