#pragma once
// Images as page resources, and the decoding behind them.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "platform/core/resources.hpp"
#include "platform/shell/image.hpp"

namespace velkora::core {

// Encoded images larger than this are refused before decoding.
constexpr std::size_t kMaxImageBytes = 32u << 20;
// Decoded images are at most this many pixels a side and in all.
constexpr std::uint32_t kMaxImageSide = 8192;
constexpr std::uint64_t kMaxImagePixels = 4096ull * 4096;

class ImageResource : public Resource {
 public:
  explicit ImageResource(std::shared_ptr<const shell::RgbaImage> pixels) : pixels_(std::move(pixels)) {}
  std::string kind() const override { return "image"; }
  const std::shared_ptr<const shell::RgbaImage>& pixels() const { return pixels_; }

 private:
  std::shared_ptr<const shell::RgbaImage> pixels_;
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The size a PNG or JPEG image declares in its header, read without decoding it.
std::expected<ImageSize, std::string> image_size(std::span<const std::uint8_t> bytes);

// PNG or JPEG bytes to pixels; other formats, and images over the caps, are refused before
// any pixel buffer exists. Safe on any thread.
std::expected<shell::RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

// The pixels of the caller's image resource named by argument `name` of `args`; null when the
// argument is absent or null.
std::expected<std::shared_ptr<const shell::RgbaImage>, nlohmann::json> image_arg(const shell::Invoke& invoke,
                                                                                 const nlohmann::json& args,
                                                                                 std::string_view name);

}  // namespace velkora::core
