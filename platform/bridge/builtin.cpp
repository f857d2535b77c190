// The built-in origin: the asset table served with its fallback order.
#include <array>
#include <utility>

#include "platform/bridge/bridge.hpp"

namespace velkora::bridge {

// Suffixes are tried in table order and the first match wins. Matching is case-sensitive, so
// "app.min.js" gets text/javascript while "LOGO.PNG", or a key with no listed suffix, gets
// application/octet-stream.
std::string content_type_for(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  for (const auto& [suffix, type] : kTypes)
    if (key.ends_with(suffix)) return std::string(type);
  return "application/octet-stream";
}

// The content type comes from the key that resolve_asset found, not from the requested path, so a
// fallback asset served for "/missing" carries its own type. Its data is moved into the answer.
std::optional<BuiltinResponse> serve_builtin(const shell::Assets& assets, std::string_view path) {
  auto found = shell::resolve_asset(assets, path);
  if (!found) return std::nullopt;
  return BuiltinResponse{std::move(found->data), content_type_for(found->key)};
}

}  // namespace velkora::bridge
