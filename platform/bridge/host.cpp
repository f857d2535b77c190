/*
 * Builds the page-side scripts once: the bridge's script with the application's invoke key first,
 * then every plugin's non-empty script in plugin order.
 */
#include "platform/bridge/host.hpp"

namespace velkora::bridge {

Host::Host(const shell::App& app, std::string_view transport)
    : app_(app.inner()), relay_script_(bridge::relay_script(transport)), bridge_(app) {
  page_scripts_.push_back(page_script(app.inner()->invoke_key));
  for (const auto& plugin : app.inner()->plugins)
    if (auto script = plugin->page_script(); !script.empty()) page_scripts_.push_back(std::move(script));
}

// An empty path is looked up as "/"; a gone application or one without an asset table serves
// nothing.
std::optional<BuiltinResponse> Host::builtin(std::string_view path) const {
  const auto inner = app_.lock();
  if (!inner || !inner->context.assets) return std::nullopt;
  return serve_builtin(*inner->context.assets, path.empty() ? "/" : path);
}

}  // namespace velkora::bridge
