// Tray icons on the desktop's StatusNotifierItem tray, through libayatana-appindicator: the
// tray hosts of current desktops read that protocol, while the older XEmbed tray that
// GtkStatusIcon draws into is gone from most of them. The library takes icons as files, so
// each icon is written as a PNG into a private folder (mode 0700) made for the tray.
#include <libayatana-appindicator/app-indicator.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/main_loop.hpp"

namespace velkora::shell::gtk {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> next_icon{1};

// The item's bus path is made from its name: letters, digits and '_' only, and unique while
// the item lives ("a-b" and "a_b" would otherwise collide). Unique in the process, not in the
// application: every application of the process exports its items on the process's one
// connection to the session bus, where two items at one path would collide.
class BusNames {
 public:
  static BusNames& instance() {
    static auto* names = new BusNames;
    return *names;
  }
  std::string claim(const std::string& id) {
    std::string base;
    for (char c : id) base += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::lock_guard lock(mutex_);
    std::string name = base;
    for (int n = 2; used_.contains(name); ++n) name = base + "_" + std::to_string(n);
    used_.insert(name);
    return name;
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    used_.erase(name);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> used_;
};

fs::path default_base() {
  const char* runtime = g_get_user_runtime_dir();
  return runtime ? fs::path(runtime) : fs::temp_directory_path();
}

std::expected<fs::path, std::string> make_private_dir(const fs::path& base) {
  std::string templ = (base / "velkora-tray-XXXXXX").string();
  if (!mkdtemp(templ.data()))
    return std::unexpected("cannot make a folder for tray icons in \"" + base.string() +
                           "\": " + std::strerror(errno));
  return fs::path(templ);
}

// What the main thread owns of one tray icon.
struct Native {
  std::weak_ptr<Menus> menus;  // the backend's
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(nlohmann::json)> on_event;
};

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void on_scroll(AppIndicator*, gint delta, GdkScrollDirection direction, gpointer data) {
  auto* native = static_cast<Native*>(data);
  if (!native->on_event) return;
  const char* names[] = {"up", "down", "left", "right", "smooth"};
  const auto index = static_cast<std::size_t>(direction);
  native->on_event(
      {{"type", "scroll"}, {"delta", delta}, {"direction", index < 5 ? names[index] : "smooth"}});
}

class GtkTray final : public TrayIcon {
 public:
  GtkTray(const std::string& id, fs::path dir, std::weak_ptr<Menus> menus)
      : bus_name_(BusNames::instance().claim(id)), dir_(std::move(dir)) {
    native_->menus = std::move(menus);
  }

  ~GtkTray() override {
    std::lock_guard lock(mutex_);
    post([native = native_, dir = dir_, name = bus_name_] {
      if (native->indicator) {
        app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(native->indicator);
      }
      if (native->menu) {
        gtk_widget_destroy(native->menu);
        g_object_unref(native->menu);
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
      BusNames::instance().release(name);
    });
  }

  std::expected<void, std::string> start(TraySpec spec) {
    std::lock_guard lock(mutex_);
    auto icon = write_icon_locked(spec.icon);
    if (!icon) return std::unexpected(icon.error());
    native_->on_event = std::move(spec.on_event);
    post([native = native_, id = bus_name_, dir = dir_, icon = *icon, menu = std::move(spec.menu),
          title = std::move(spec.title)] {
      native->indicator = app_indicator_new_with_path(id.c_str(), icon.c_str(),
                                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
      g_signal_connect(native->indicator, APP_INDICATOR_SIGNAL_SCROLL_EVENT, G_CALLBACK(on_scroll),
                       native.get());
      show_menu(*native, menu);
      show_title(*native, title);
      app_indicator_set_status(native->indicator, APP_INDICATOR_STATUS_ACTIVE);
    });
    return {};
  }

  std::expected<void, std::string> set_icon(std::shared_ptr<const RgbaImage> image) override {
    std::lock_guard lock(mutex_);
    const fs::path previous = icon_file_;
    auto icon = write_icon_locked(image);
    if (!icon) return std::unexpected(icon.error());
    post([native = native_, dir = dir_, icon = *icon, previous] {
      if (!native->indicator) return;
      app_indicator_set_icon_theme_path(native->indicator, dir.c_str());
      app_indicator_set_icon_full(native->indicator, icon.c_str(), "");
      // The desktop has the new name now; the old file is no longer asked for.
      if (!previous.empty()) remove_quietly(previous);
    });
    return {};
  }

  std::expected<void, std::string> set_menu(std::shared_ptr<MenuNode> menu) override {
    post([native = native_, menu = std::move(menu)] { show_menu(*native, menu); });
    return {};
  }

  std::expected<void, std::string> set_title(std::optional<std::string> title) override {
    post([native = native_, title = std::move(title)] { show_title(*native, title); });
    return {};
  }

  std::expected<void, std::string> set_visible(bool visible) override {
    post([native = native_, visible] {
      if (native->indicator)
        app_indicator_set_status(native->indicator,
                                 visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    });
    return {};
  }

  std::expected<void, std::string> set_temp_dir(std::optional<fs::path> base) override {
    auto dir = make_private_dir(base ? *base : default_base());
    if (!dir) return std::unexpected(dir.error());
    std::lock_guard lock(mutex_);
    const fs::path old_dir = dir_;
    dir_ = *dir;
    auto icon = write_icon_locked(icon_);
    if (!icon) {
      dir_ = old_dir;
      std::error_code ec;
      fs::remove_all(*dir, ec);
      return std::unexpected(icon.error());
    }
    post([native = native_, dir = dir_, icon = *icon, old_dir] {
      if (native->indicator) {
        app_indicator_set_icon_theme_path(native->indicator, dir.c_str());
        app_indicator_set_icon_full(native->indicator, icon.c_str(), "");
      }
      std::error_code ec;
      fs::remove_all(old_dir, ec);
    });
    return {};
  }

 private:
  static void show_menu(Native& native, const std::shared_ptr<MenuNode>& node) {
    if (!native.indicator) return;
    GtkWidget* old = native.menu;
    // The tray shows a menu in any case; an icon without one gets an empty menu.
    const auto menus = native.menus.lock();
    native.menu = node && menus ? menus->make_live_menu(node, nullptr) : gtk_menu_new();
    g_object_ref_sink(native.menu);
    gtk_widget_show_all(native.menu);
    app_indicator_set_menu(native.indicator, GTK_MENU(native.menu));
    if (old) {
      gtk_widget_destroy(old);
      g_object_unref(old);
    }
  }

  static void show_title(Native& native, const std::optional<std::string>& title) {
    if (!native.indicator) return;
    app_indicator_set_title(native.indicator, title ? title->c_str() : "");
    app_indicator_set_label(native.indicator, title ? title->c_str() : "", "");
  }

  // Writes the icon as a new file (the desktop caches icons by name) and answers the name the
  // tray is given: the file's name without ".png", looked up in the folder.
  std::expected<std::string, std::string> write_icon_locked(std::shared_ptr<const RgbaImage> image) {
    icon_ = std::move(image);
    if (!icon_) {
      icon_file_.clear();
      return std::string("application-x-executable");
    }
    const std::string name = "icon-" + std::to_string(next_icon++);
    const fs::path file = dir_ / (name + ".png");
    GdkPixbuf* pixbuf = pixbuf_from(*icon_);
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected("cannot write the tray icon: " + text);
    }
    icon_file_ = file;
    return name;
  }

  const std::string bus_name_;
  std::mutex mutex_;
  fs::path dir_;
  fs::path icon_file_;
  std::shared_ptr<const RgbaImage> icon_;
  std::shared_ptr<Native> native_ = std::make_shared<Native>();
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> GtkBackend::make_tray_icon(TraySpec spec) {
  auto dir = make_private_dir(spec.temp_dir ? *spec.temp_dir : default_base());
  if (!dir) return std::unexpected(dir.error());
  auto tray = std::make_unique<GtkTray>(spec.id, *dir, menus_);
  if (auto ok = tray->start(std::move(spec)); !ok) return std::unexpected(ok.error());
  return tray;
}

}  // namespace velkora::shell::gtk
