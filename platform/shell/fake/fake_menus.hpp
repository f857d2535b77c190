#pragma once
// What pages ask of menus and tray icons, recorded instead of shown.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/menu.hpp"
#include "platform/shell/tray.hpp"

namespace velkora::shell::fake {

struct MenuRequest {
  std::string what;   // "window", "app" or "popup"
  std::string label;  // the window's, for "window" and "popup"
  std::shared_ptr<MenuNode> menu;
  std::optional<MenuPosition> at;
};

struct TrayRecord {
  TraySpec spec;  // as made, then changed by the setters
  bool visible = true;
  bool removed = false;
};

struct FakeMenus {
  std::mutex mutex;
  std::vector<MenuRequest> requests;
  std::vector<std::shared_ptr<TrayRecord>> trays;
};

FakeMenus& menus();

}  // namespace velkora::shell::fake
