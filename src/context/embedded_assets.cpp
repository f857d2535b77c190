/*
 * Serves the compressed splash page through the shell's asset interface. The table keeps each
 * entry's Brotli bytes, and get finds an entry by key and decompresses it on every call, so no
 * decompressed copy is kept. list hands back the stored entries, csp_hashes offers none and
 * prepare does nothing.
 */
#include "src/context/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "embedded/splash_page_br.hpp"
#include "src/context/embedded_data.hpp"

namespace velkora::context {

std::span<const std::uint8_t> splash_page_brotli() {
  return {reinterpret_cast<const std::uint8_t*>(embedded::splash_page_br.data()),
          embedded::splash_page_br.size()};
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  // Start at the compressed length and grow; the page is small and this keeps allocations few.
  std::vector<std::uint8_t> out(std::max<std::size_t>(compressed.size(), 1));
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::size_t produced = 0;
  while (true) {
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    // The decoder has shrunk available_out by what it wrote, so produced is the buffer size less
    // the remainder; for example, 64 bytes with 24 left gives 40.
    produced = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        out.resize(produced);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // Doubling keeps the bytes already written; the next pass points next_out at out.data() +
        // produced again, because resizing may move the buffer.
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

EmbeddedAssets::EmbeddedAssets(std::vector<shell::StoredAsset> entries) : entries_(std::move(entries)) {}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  // This is a linear scan by key; when keys repeat, the first entry wins.
  const auto it = std::ranges::find(entries_, key, &shell::StoredAsset::key);
  if (it == entries_.end()) return std::nullopt;
  return brotli_decompress(it->data);
}

std::vector<shell::StoredAsset> EmbeddedAssets::list() const {
  return entries_;
}

// No hashes are filed, for every HTML file or for any one.
std::vector<shell::CspHash> EmbeddedAssets::csp_hashes(std::string_view) const {
  return {};
}

void EmbeddedAssets::prepare(shell::App&) {}

std::unique_ptr<shell::Assets> make_app_assets() {
  return std::make_unique<EmbeddedAssets>(
      std::vector<shell::StoredAsset>{{"/index.html", splash_page_brotli()}});
}

}  // namespace velkora::context
