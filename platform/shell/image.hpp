#pragma once
// Pixels handed between the shell's image, menu and tray code.
#include <cstdint>
#include <vector>

namespace velkora::shell {

// 8-bit RGBA, rows top to bottom, no padding: rgba.size() == width * height * 4.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace velkora::shell
