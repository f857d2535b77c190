/*
 * Implements the recording backend: FakeBackend builds FakeWindow records, runs setup and the
 * Ready and Exit events straight through, and passes drops to the listeners. FakeWindow logs
 * navigations, scripts and callbacks under one mutex and signals a condition variable, so tests
 * can wait for them. build_window gives each window a closure sharing the backend's watcher list,
 * so Closed from close() and Replaced from a Started page load reach the watchers even after the
 * backend is gone. Document serials come from one process-wide counter, so no two documents share
 * a number.
 */
#include "platform/shell/fake/fake_backend.hpp"

#include <atomic>
#include <utility>

#include "platform/util/diag.hpp"

namespace velkora::shell::fake {
namespace {

// What the real backend answers once a window is gone.
constexpr const char* kClosed = "failed to send message to the webview";

// The pre-increment makes the first serial 1; the atomic gives concurrent callers distinct
// numbers.
std::uint64_t next_document() {
  static std::atomic<std::uint64_t> serials{0};
  return ++serials;
}

}  // namespace

// A deferred window has no page URL and stays hidden until open(). Focus counts only when shown:
// visible=true, focus=true, deferred=true gives visible and focused both false.
FakeWindow::FakeWindow(WindowSpec spec) : spec_(std::move(spec)), document_(next_document()) {
  native_.title = spec_.title;
  if (!spec_.deferred) native_.page_url = spec_.url;
  native_.inner_size = spec_.inner_size;
  native_.visible = spec_.visible && !spec_.deferred;
  native_.focused = native_.visible && spec_.focus;
  native_.min_inner_size = spec_.min_inner_size;
}

std::expected<void, std::string> FakeWindow::navigate(std::string url) {
  std::lock_guard lock(mutex_);
  // Once closed, every request fails with the real backend's text and nothing is logged.
  if (closed_) return std::unexpected(kClosed);
  navigations_.push_back(std::move(url));
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> FakeWindow::eval(std::string script) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(kClosed);
  scripts_.push_back(std::move(script));
  changed_.notify_all();
  return {};
}

std::expected<void, std::string> FakeWindow::with_webview(std::function<void(NativeWebview*)> fn) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(kClosed);
  }
  // The window's own address is handed over as the web view; FakeWindow::of casts it back so the
  // window ops reach native().
  fn(reinterpret_cast<NativeWebview*>(this));
  return {};
}

std::expected<void, std::string> FakeWindow::open(std::string url) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(kClosed);
  // Only a deferred window can be opened, and only once: a non-deferred window and a second call
  // both get "already open".
  if (!spec_.deferred || opened_) return std::unexpected("window \"" + spec_.label + "\" is already open");
  opened_ = url;
  native_.page_url = std::move(url);
  // Visibility and focus now follow the spec, as a non-deferred window's did at construction.
  native_.visible = spec_.visible;
  native_.focused = spec_.visible && spec_.focus;
  changed_.notify_all();
  return {};
}

std::optional<std::string> FakeWindow::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::uint64_t FakeWindow::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

void FakeWindow::run_callback(std::uint64_t document, std::uint64_t handler, nlohmann::json payload) {
  std::lock_guard lock(mutex_);
  // A callback for a closed window, or for a document a Started load has replaced, is dropped.
  // Example: a window now at document 3 ignores run_callback(2, ...).
  if (closed_ || document != document_) return;
  callbacks_.push_back({document, handler, std::move(payload)});
  changed_.notify_all();
}

std::vector<FakeWindow::Callback> FakeWindow::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

std::vector<std::string> FakeWindow::navigations() const {
  std::lock_guard lock(mutex_);
  return navigations_;
}

std::vector<std::string> FakeWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

bool FakeWindow::wait_for_navigations(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups and returns true at once when enough navigations
  // are already logged; false on timeout.
  return changed_.wait_for(lock, timeout, [&] { return navigations_.size() >= count; });
}

void FakeWindow::close() {
  {
    std::lock_guard lock(mutex_);
    // exchange makes close idempotent, so only the first call tells the watchers. They are told
    // outside the lock, so a watcher may query the window.
    if (std::exchange(closed_, true)) return;
  }
  if (on_page_change) on_page_change(label(), PageChange::Closed);
}

bool FakeWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void FakeWindow::page_load(const std::string& url, PageLoadEvent event) {
  // Only Started brings a new document and tells the watchers; every event still reaches the
  // spec's handler.
  if (event == PageLoadEvent::Started) {
    native_.page_url = url;
    {
      std::lock_guard lock(mutex_);
      document_ = next_document();
    }
    if (on_page_change) on_page_change(label(), PageChange::Replaced);
  }
  // shared_from_this needs the window owned by a shared_ptr, as build_window makes it.
  if (spec_.on_page_load) spec_.on_page_load(Window(shared_from_this()), url, event);
}

std::expected<Window, std::string> FakeBackend::build_window(WindowSpec spec) {
  if (!fail_build.empty()) return std::unexpected(fail_build);
  // Labels must be unique among open windows only; a closed window's label can be reused.
  for (const auto& open : windows)
    if (open->label() == spec.label && !open->closed())
      return std::unexpected("a window labelled \"" + spec.label + "\" already exists");
  auto window = std::make_shared<FakeWindow>(std::move(spec));
  // Capturing the shared Watchers rather than this keeps the list alive for windows that outlive
  // the backend.
  window->on_page_change = [watchers = page_watchers_](const std::string& label, PageChange change) {
    // The list is copied under the lock and the watchers run after it is released, so a watcher
    // that calls watch_pages does not deadlock.
    std::vector<PageWatcher> copy;
    {
      std::lock_guard lock(watchers->mutex);
      copy = watchers->list;
    }
    for (const auto& watcher : copy) watcher(label, change);
  };
  windows.push_back(window);
  return Window(window);
}

std::expected<void, std::string> FakeBackend::run_on_main_thread(std::function<void()> fn) {
  // Nothing is queued: fn runs on the caller's thread before this returns.
  fn();
  return {};
}

std::vector<Window> FakeBackend::open_windows() const {
  std::vector<Window> open;
  for (const auto& window : windows)
    if (!window->closed()) open.emplace_back(window);
  return open;
}

void FakeBackend::watch_pages(PageWatcher watcher) {
  std::lock_guard lock(page_watchers_->mutex);
  page_watchers_->list.push_back(std::move(watcher));
}

int FakeBackend::run(const std::function<std::expected<void, std::string>()>& setup,
                     const std::function<void(RunEvent)>& on_event) {
  // Ready and then Exit follow setup directly. The returned code is the one request_exit last set,
  // else 0.
  if (auto ok = setup(); !ok) util::fatal("Failed to setup app: " + ok.error());
  on_event(RunEvent::Ready);
  on_event(RunEvent::Exit);
  return exit_code;
}

void FakeBackend::drop(const std::shared_ptr<FakeWindow>& window,
                       const std::vector<std::filesystem::path>& paths) const {
  if (window->spec().drag_drop_handler) notify_drop(Window(window), paths);
}

void FakeBackend::request_exit(int code) {
  exit_code = code;
}

void FakeBackend::request_restart() {
  restart_ = true;
}

// The App wraps an AppInner that takes ownership of the backend; the raw pointer stays valid while
// that inner lives.
FakeApp make_fake_app(AppContext context, std::map<std::type_index, std::shared_ptr<void>> state) {
  auto inner = std::make_shared<detail::AppInner>();
  inner->context = std::move(context);
  auto backend = std::make_unique<FakeBackend>();
  FakeBackend* raw = backend.get();
  inner->backend = std::move(backend);
  inner->state = std::move(state);
  return {App(inner), raw};
}

std::expected<std::unique_ptr<Backend>, std::string> make_backend(const AppContext&) {
  return std::make_unique<FakeBackend>();
}

}  // namespace velkora::shell::fake

namespace velkora::shell {
// The shell's make_backend forwards to the fake one, so an executable linking this file runs on
// FakeBackend.
std::expected<std::unique_ptr<Backend>, std::string> make_backend(const AppContext& context) {
  return fake::make_backend(context);
}
}  // namespace velkora::shell
