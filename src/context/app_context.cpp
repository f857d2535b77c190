#include "src/context/app_context.hpp"

#include "src/context/build_settings.hpp"

namespace velkora::context {

shell::AppContext build_app_context() {
  shell::AppContext context;
  context.config.product_name = "Velkora";
  context.config.version = "1.0.3";
  context.config.identifier = std::string(kAppIdentifier);
  return context;
}

}  // namespace velkora::context
