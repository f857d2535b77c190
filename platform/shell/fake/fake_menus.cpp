/*
 * Records menu and tray requests in one process-wide FakeMenus store instead of showing them.
 * Window menus and popups first probe the window with an empty with_webview call, so a closed
 * window fails as the real backend does; app menus skip the probe. Each tray icon is a TrayRecord
 * shared by the store and its FakeTray handle. The setters edit the record under the store's
 * mutex, and the destructor marks it removed, so tests can read a tray's state after the handle is
 * gone.
 */
#include "platform/shell/fake/fake_menus.hpp"

#include "platform/shell/fake/fake_backend.hpp"

namespace velkora::shell::fake {

FakeMenus& menus() {
  // Built on first use and shared by every backend in the process; nothing here clears it, so
  // requests from earlier tests remain.
  static FakeMenus data;
  return data;
}

namespace {

// What the real backend answers once a window is gone.
constexpr const char* kClosed = "failed to send message to the webview";

std::expected<void, std::string> record(MenuRequest request, const Window* window) {
  if (window) {
    // A closed window refuses work as the real one does.
    if (auto ok = window->with_webview([](NativeWebview*) {}); !ok) return std::unexpected(kClosed);
  }
  // The same mutex guards requests and trays; tests should hold it while reading either.
  std::lock_guard lock(menus().mutex);
  menus().requests.push_back(std::move(request));
  return {};
}

class FakeTray : public TrayIcon {
 public:
  explicit FakeTray(std::shared_ptr<TrayRecord> record) : record_(std::move(record)) {}
  // The record stays in menus().trays with removed set, rather than being erased.
  ~FakeTray() override {
    change([](TrayRecord& r) { r.removed = true; });
  }
  std::expected<void, std::string> set_icon(std::shared_ptr<const RgbaImage> icon) override {
    return change([&](TrayRecord& r) { r.spec.icon = std::move(icon); });
  }
  std::expected<void, std::string> set_menu(std::shared_ptr<MenuNode> menu) override {
    return change([&](TrayRecord& r) { r.spec.menu = std::move(menu); });
  }
  std::expected<void, std::string> set_title(std::optional<std::string> title) override {
    return change([&](TrayRecord& r) { r.spec.title = std::move(title); });
  }
  std::expected<void, std::string> set_visible(bool visible) override {
    return change([&](TrayRecord& r) { r.visible = visible; });
  }
  std::expected<void, std::string> set_temp_dir(std::optional<std::filesystem::path> dir) override {
    return change([&](TrayRecord& r) { r.spec.temp_dir = std::move(dir); });
  }

 private:
  template <class Fn>
  std::expected<void, std::string> change(Fn fn) {
    std::lock_guard lock(menus().mutex);
    fn(*record_);
    return {};
  }
  std::shared_ptr<TrayRecord> record_;
};

}  // namespace

std::expected<void, std::string> FakeBackend::set_window_menu(const Window& window,
                                                              std::shared_ptr<MenuNode> menu) {
  return record({"window", window.label(), std::move(menu), std::nullopt}, &window);
}

std::expected<void, std::string> FakeBackend::set_app_menu(std::shared_ptr<MenuNode> menu) {
  // There is no window to check, so an app menu is recorded with an empty label.
  return record({"app", "", std::move(menu), std::nullopt}, nullptr);
}

std::expected<void, std::string> FakeBackend::popup_menu(const Window& window, std::shared_ptr<MenuNode> menu,
                                                         std::optional<MenuPosition> at) {
  return record({"popup", window.label(), std::move(menu), at}, &window);
}

std::expected<std::unique_ptr<TrayIcon>, std::string> FakeBackend::make_tray_icon(TraySpec spec) {
  // Shared so the record outlives the FakeTray, which the caller may destroy at any time.
  auto made = std::make_shared<TrayRecord>();
  made->spec = std::move(spec);
  {
    std::lock_guard lock(menus().mutex);
    menus().trays.push_back(made);
  }
  return std::make_unique<FakeTray>(made);
}

}  // namespace velkora::shell::fake
