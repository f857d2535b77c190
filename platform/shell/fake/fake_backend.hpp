#pragma once
// A backend that records what the program asks of the shell, for tests of the program's own
// code. Windows are plain records; loads and scripts are logged, never run.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/backend.hpp"

namespace velkora::shell::fake {

// What the window ops (backend.hpp) read and change on a fake window; tests drive a fake
// window from one thread at a time.
struct FakeNative {
  std::string title;
  std::string page_url;
  Size inner_size;
  Point position;
  bool visible = true;
  bool focused = false;
  bool maximized = false;
  bool devtools_open = false;
  std::optional<Size> min_inner_size;
  std::vector<WindowAction> actions;  // every action asked for, in order
};

class FakeWindow : public WindowCore, public std::enable_shared_from_this<FakeWindow> {
 public:
  explicit FakeWindow(WindowSpec spec);
  const std::string& label() const override { return spec_.label; }
  std::expected<void, std::string> navigate(std::string url) override;
  std::expected<void, std::string> eval(std::string script) override;
  std::expected<void, std::string> with_webview(std::function<void(NativeWebview*)> fn) override;
  std::expected<void, std::string> open(std::string url) override;
  // Each window starts with a document of its own; a Started page load brings a new one.
  std::uint64_t document() const override;
  // Recorded when `document` is the window's document now, else dropped as the shell would.
  void run_callback(std::uint64_t document, std::uint64_t handler, nlohmann::json payload) override;

  struct Callback {
    std::uint64_t document;
    std::uint64_t handler;
    nlohmann::json payload;
    bool operator==(const Callback&) const = default;
  };
  const WindowSpec& spec() const { return spec_; }
  // The URL a deferred window was opened on, once it has been.
  std::optional<std::string> opened() const;
  std::vector<std::string> navigations() const;
  std::vector<std::string> scripts() const;
  std::vector<Callback> callbacks() const;
  // Waits (bounded) until at least `count` navigations were requested.
  bool wait_for_navigations(std::size_t count, std::chrono::milliseconds timeout) const;
  // Makes later requests fail, as for a closed window, and tells the page watchers.
  void close();
  bool closed() const;
  // Delivers a page-load event as the shell would (a Started one also to the page watchers).
  void page_load(const std::string& url, PageLoadEvent event);
  // with_webview hands closures this window as their web view; the window ops find it there.
  static FakeWindow& of(NativeWebview* view) { return *reinterpret_cast<FakeWindow*>(view); }
  FakeNative& native() { return native_; }
  std::function<void(const std::string&, PageChange)> on_page_change;  // set by the backend

 private:
  WindowSpec spec_;
  FakeNative native_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> navigations_;
  std::vector<std::string> scripts_;
  std::optional<std::string> opened_;
  std::vector<Callback> callbacks_;
  std::uint64_t document_;
  bool closed_ = false;
};

class FakeBackend : public Backend {
 public:
  std::expected<Window, std::string> build_window(WindowSpec spec) override;
  int run(const std::function<std::expected<void, std::string>()>& setup,
          const std::function<void(RunEvent)>& on_event) override;
  void request_exit(int code) override;
  void request_restart() override;
  bool restart_requested() const override { return restart_; }
  // The user drops these files onto `window`; nothing happens when its drag-and-drop handler is off.
  void drop(const std::shared_ptr<FakeWindow>& window, const std::vector<std::filesystem::path>& paths) const;
  // Runs `fn` at once on the calling thread.
  std::expected<void, std::string> run_on_main_thread(std::function<void()> fn) override;
  std::vector<Window> open_windows() const override;
  void watch_pages(PageWatcher watcher) override;
  void attach(const App&) override {}
  // Menus and trays are recorded in fake::menus() (fake_menus.hpp).
  std::expected<void, std::string> set_window_menu(const Window& window,
                                                   std::shared_ptr<MenuNode> menu) override;
  std::expected<void, std::string> set_app_menu(std::shared_ptr<MenuNode> menu) override;
  std::expected<void, std::string> popup_menu(const Window& window, std::shared_ptr<MenuNode> menu,
                                              std::optional<MenuPosition> at) override;
  std::expected<std::unique_ptr<TrayIcon>, std::string> make_tray_icon(TraySpec spec) override;

  // Knobs and records for tests.
  std::string fail_build;  // non-empty: build_window fails with this text
  std::vector<std::shared_ptr<FakeWindow>> windows;
  int exit_code = 0;

 private:
  bool restart_ = false;
  // Shared with the windows, which may outlive the backend in a test.
  struct Watchers {
    std::mutex mutex;
    std::vector<PageWatcher> list;
  };
  std::shared_ptr<Watchers> page_watchers_ = std::make_shared<Watchers>();
};

// An application handle on a fresh FakeBackend with the given context and managed state.
struct FakeApp {
  App app;
  FakeBackend* backend;
};
FakeApp make_fake_app(AppContext context = {}, std::map<std::type_index, std::shared_ptr<void>> state = {});

}  // namespace velkora::shell::fake
