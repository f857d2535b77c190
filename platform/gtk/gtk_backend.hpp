#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: the Backend of platform/shell/backend.hpp. Its
// parts, one file each:
//   gtk_backend.cpp    the backend's start, the event loop and the sequence of its end
//   windows.cpp        building windows and their web views, their load and close events
//   page_commands.cpp  the page-command transport (messages to bridge::Host, answers back)
//   builtin_scheme.cpp the built-in origin, answered by bridge::Host
//   menus.cpp          native menus shown from menu trees, the default menu bar among them
//   tray.cpp, window_ops.cpp, website_data.cpp, file_drop.cpp, display_loss.cpp, renderer.cpp
// Every GTK and WebKit call happens on the main thread (main_loop.hpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/bridge/host.hpp"
#include "platform/gtk/menus.hpp"
#include "platform/shell/backend.hpp"

namespace velkora::shell::gtk {

// The page-command transport: the script message handler every web view registers in the
// relay's world, and how the relay reaches it there.
inline constexpr const char* kMessageHandler = "velkora";
inline constexpr const char* kTransport = "window.webkit.messageHandlers.velkora";

// What a window handle answers once the window (or the loop) takes no more work.
inline constexpr const char* kSendError = "failed to send message to the webview";

// Whether queued work may still run: false once the exit event is being delivered.
struct LoopState {
  std::atomic<bool> accepting{true};
};

struct WindowState {
  std::atomic<bool> alive{true};
  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  PageLoadHandler on_page_load;
  bool load_failed = false;
  bool exit_on_close = false;
  // Set while a window built deferred waits to be opened: loads the URL and shows the window.
  std::function<void(const std::string& url)> opener;
  // The committed document: its serial (read from any thread), and on the main thread the
  // secret its relay sends with every call and the URL it was committed under.
  std::atomic<std::uint64_t> document{0};
  std::string token;
  std::string committed_url;
};

class GtkWindowCore final : public WindowCore {
 public:
  GtkWindowCore(std::string label, std::shared_ptr<LoopState> loop, std::shared_ptr<WindowState> state)
      : label_(std::move(label)), loop_(std::move(loop)), state_(std::move(state)) {}

  const std::string& label() const override { return label_; }
  std::expected<void, std::string> navigate(std::string url) override;
  std::expected<void, std::string> eval(std::string script) override;
  std::expected<void, std::string> with_webview(std::function<void(NativeWebview*)> fn) override;
  std::expected<void, std::string> open(std::string url) override;
  std::uint64_t document() const override { return state_->document.load(); }
  void run_callback(std::uint64_t document, std::uint64_t handler, nlohmann::json payload) override;

  const std::shared_ptr<WindowState>& state() const { return state_; }
  const std::shared_ptr<LoopState>& loop() const { return loop_; }

 private:
  bool usable() const { return loop_->accepting.load() && state_->alive.load(); }
  std::expected<void, std::string> send(std::function<void(WebKitWebView*)> fn);

  std::string label_;
  std::shared_ptr<LoopState> loop_;
  std::shared_ptr<WindowState> state_;
};

// Runs `script` in the relay's world of the window's document `document`, on the main thread;
// dropped once the window shows another document. The relay itself checks the token the
// script carries, for a script that reaches the next document all the same.
void run_in_document(const std::shared_ptr<LoopState>& loop, const std::shared_ptr<WindowState>& state,
                     std::uint64_t document, std::function<std::string(const std::string& token)> script);

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(std::string app_name);
  ~GtkBackend() override;

  // gtk_backend.cpp
  int run(const std::function<std::expected<void, std::string>()>& setup,
          const std::function<void(RunEvent)>& on_event) override;
  bool setup_pause(std::chrono::milliseconds duration) override;
  void request_exit(int code) override { queue_exit(code, false); }
  void request_restart() override { queue_exit(0, true); }
  bool restart_requested() const override { return restart_.load(); }
  std::expected<void, std::string> run_on_main_thread(std::function<void()> fn) override;

  // page_commands.cpp
  void attach(const App& app) override;

  // windows.cpp
  std::expected<Window, std::string> build_window(WindowSpec spec) override;
  std::vector<Window> open_windows() const override;
  void watch_pages(PageWatcher watcher) override;

  // menus.cpp, tray.cpp
  std::expected<void, std::string> set_window_menu(const Window& window,
                                                   std::shared_ptr<MenuNode> menu) override;
  std::expected<void, std::string> set_app_menu(std::shared_ptr<MenuNode> menu) override;
  std::expected<void, std::string> popup_menu(const Window& window, std::shared_ptr<MenuNode> menu,
                                              std::optional<MenuPosition> at) override;
  std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(TraySpec spec) override;

 private:
  // Signal data: the backend and the window a signal of its widgets is about.
  struct Binding {
    GtkBackend* backend;
    std::shared_ptr<GtkWindowCore> core;
    static void release(gpointer data, GClosure*) { delete static_cast<Binding*>(data); }
  };

  // gtk_backend.cpp: the end of the loop. Main thread; the first way out wins.
  void queue_exit(int code, bool restart);
  void on_signal();
  void begin_exit(int code, bool restart);
  void end_without_display();
  void deliver(RunEvent event);

  // windows.cpp
  WebKitWebView* create_web_view(WebKitWebView* related = nullptr);
  void warm_up_web_engine();
  void release_warm_view();
  void destroy_windows();
  void tell_page_watchers(const std::string& label, PageChange change);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data);
  static void on_window_destroyed(GtkWidget*, gpointer data);

  // page_commands.cpp
  void connect_page_commands(WebKitWebView* view, const std::shared_ptr<GtkWindowCore>& core);
  static gboolean on_page_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data);

  // builtin_scheme.cpp
  static void register_builtin_origin(std::shared_ptr<const bridge::Host> host);

  std::string app_name_;
  std::shared_ptr<bridge::Host> host_;
  std::shared_ptr<Menus> menus_;
  std::shared_ptr<MenuNode> default_menu_;  // every window's menu bar until a page sets one
  WebKitWebView* warm_view_ = nullptr;      // ours until the first window has its view
  std::shared_ptr<LoopState> loop_ = std::make_shared<LoopState>();
  std::map<std::string, std::shared_ptr<GtkWindowCore>> windows_;
  std::mutex watchers_mutex_;
  std::vector<PageWatcher> page_watchers_;
  const std::function<void(RunEvent)>* on_event_ = nullptr;
  bool ran_ = false;
  bool running_ = false;
  bool exiting_ = false;
  bool in_setup_ = false;
  bool exit_pending_ = false;
  int exit_code_ = 0;
  std::atomic<bool> restart_{false};
};

}  // namespace velkora::shell::gtk
