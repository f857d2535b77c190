/*
 * Collects the shell's command families into one fresh list on each call, app first and event
 * last.
 */
#include "platform/core/core.hpp"

namespace velkora::core {

std::vector<std::unique_ptr<shell::Plugin>> make_core_plugins() {
  std::vector<std::unique_ptr<shell::Plugin>> families;
  families.push_back(make_app_family());
  families.push_back(make_path_family());
  families.push_back(make_image_family());
  families.push_back(make_resources_family());
  families.push_back(make_menu_family());
  families.push_back(make_tray_family());
  families.push_back(make_window_family());
  families.push_back(make_webview_family());
  families.push_back(make_event_family());
  return families;
}

}  // namespace velkora::core
