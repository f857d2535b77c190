#pragma once
// An icon in the desktop's status area (tray) with its menu, as Backend::make_tray_icon makes it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/shell/image.hpp"
#include "platform/shell/menu.hpp"

namespace velkora::shell {

// Every setter may be called from any thread; the change reaches the desktop from the main
// thread. An error means the change could not be made (an icon file not written, a folder
// not made). Destroying the object removes the icon.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Null: the application's default window icon.
  virtual std::expected<void, std::string> set_icon(std::shared_ptr<const RgbaImage> icon) = 0;
  // Null: an empty menu.
  virtual std::expected<void, std::string> set_menu(std::shared_ptr<MenuNode> menu) = 0;
  // Text beside the icon and the item's title; null removes it.
  virtual std::expected<void, std::string> set_title(std::optional<std::string> title) = 0;
  virtual std::expected<void, std::string> set_visible(bool visible) = 0;
  // Where icon files for the desktop are written, for trays that take icons as files: a
  // private folder made inside `dir`; null for the shell's default place.
  virtual std::expected<void, std::string> set_temp_dir(std::optional<std::filesystem::path> dir) = 0;
};

struct TraySpec {
  std::string id;
  std::shared_ptr<const RgbaImage> icon;
  std::shared_ptr<MenuNode> menu;
  std::optional<std::string> title;
  std::optional<std::filesystem::path> temp_dir;
  // Runs on the main thread with what the user did to the icon itself ({"type": "scroll", ...}).
  std::function<void(nlohmann::json)> on_event;
};

}  // namespace velkora::shell
