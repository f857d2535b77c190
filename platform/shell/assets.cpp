/*
 * Turns request paths into asset keys and returns the first candidate the table holds. A result
 * counts as HTML when its key ends in ".html".
 */
#include "platform/shell/assets.hpp"

#include <array>

namespace velkora::shell {

std::string asset_key(std::string_view path) {
  std::string key;
  if (!path.starts_with('/')) key = "/";
  key.append(path);
  return key;
}

std::optional<ResolvedAsset> resolve_asset(const Assets& assets, std::string_view path) {
  const std::string base(path);
  // "docs" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html", since asset_key
  // adds the missing "/" to each.
  const std::array<std::string, 4> candidates = {base, base + ".html", base + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = asset_key(candidate);
    // get also gives nothing for data that does not decompress, in which case the next candidate
    // is tried.
    if (auto data = assets.get(key)) {
      const bool html = key.ends_with(".html");
      return ResolvedAsset{std::move(key), std::move(*data), html};
    }
  }
  return std::nullopt;
}

}  // namespace velkora::shell
