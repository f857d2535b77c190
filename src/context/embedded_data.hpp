#pragma once
// Constant data that the build generates into the executable (see CMakeLists.txt beside this).
#include <cstdint>
#include <span>

namespace velkora::context {

// The splash page, compressed with Brotli at build time.
std::span<const std::uint8_t> splash_page_brotli();

// The default window icon: 32 x 32 pixels of 8-bit RGBA, 4096 bytes.
std::span<const std::uint8_t> window_icon_rgba();
inline constexpr std::uint32_t kWindowIconSize = 32;

}  // namespace velkora::context
