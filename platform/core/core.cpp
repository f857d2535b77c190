#include "platform/core/core.hpp"

namespace velkora::core {

std::unique_ptr<shell::Plugin> make_app_family();

std::vector<std::unique_ptr<shell::Plugin>> make_core_plugins() {
  std::vector<std::unique_ptr<shell::Plugin>> families;
  families.push_back(make_app_family());
  return families;
}

}  // namespace velkora::core
