#pragma once
// The built-in application context: the record the shell is built from. The program fills it
// from constants (src/context); the shell and its plugins read it.
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/acl/permission_set.hpp"
#include "platform/shell/assets.hpp"
#include "platform/shell/config.hpp"

namespace velkora::shell {

// An 8-bit RGBA image, rows top to bottom, no padding.
struct Icon {
  std::span<const std::uint8_t> rgba;  // constant data of the executable, never copied
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  Config config;
  std::unique_ptr<Assets> assets;
  Icon default_window_icon;  // every window's icon unless it sets its own
  std::optional<Icon> app_icon;
  PackageInfo package_info;
  // Pages talk to the command bridge directly, with no isolating frame between them.
  bool isolation_pattern = false;
  acl::PermissionSet permissions;
  std::optional<std::string> plugin_page_scripts;
};

}  // namespace velkora::shell
