#pragma once
// The asset table: constant Brotli-compressed files, decompressed afresh at every lookup.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/shell/assets.hpp"

namespace velkora::context {

class EmbeddedAssets final : public shell::Assets {
 public:
  // `entries` refer to constant data that outlives the table.
  explicit EmbeddedAssets(std::vector<shell::StoredAsset> entries);

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::vector<shell::StoredAsset> list() const override;
  std::vector<shell::CspHash> csp_hashes(std::string_view key) const override;
  void prepare(shell::App& app) override;

 private:
  std::vector<shell::StoredAsset> entries_;
};

// The application's table: one entry, "/index.html", the splash page.
std::unique_ptr<shell::Assets> make_app_assets();

// Decompresses a complete Brotli stream; nothing when the data is damaged, truncated or
// followed by stray bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace velkora::context
