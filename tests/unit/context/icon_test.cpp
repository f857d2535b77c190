#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "src/context/app_context.hpp"
#include "src/context/embedded_data.hpp"

namespace velkora::context {
namespace {

struct Pixel {
  std::uint8_t r, g, b, a;
};

class WindowIcon : public ::testing::Test {
 protected:
  shell::AppContext context = build_app_context();
  const shell::Icon& icon = context.default_window_icon;

  Pixel at(int x, int y) const {
    const auto i = static_cast<std::size_t>((y * 32 + x) * 4);
    return {icon.rgba[i], icon.rgba[i + 1], icon.rgba[i + 2], icon.rgba[i + 3]};
  }
  static bool is_mint(const Pixel& p) { return p.a == 255 && p.g > 150 && p.r < 40 && p.b > 100; }
};

TEST_F(WindowIcon, Is32By32RgbaReferencedNotCopied) {
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  EXPECT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba.data(), window_icon_rgba().data());
}

TEST_F(WindowIcon, OpaqueSquareTranslucentRingFaintHalo) {
  int opaque = 0;
  int transparent = 0;
  std::set<int> alphas;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const Pixel p = at(x, y);
      opaque += p.a == 255;
      transparent += p.a == 0;
      alphas.insert(p.a);
      // The square with its ring covers pixels 3 to 28 only.
      if (p.a >= 200) {
        EXPECT_TRUE(x >= 3 && x <= 28 && y >= 3 && y <= 28) << x << "," << y;
      }
      // The square itself is dark slate wherever the mark is not.
      if (p.a == 255 && !is_mint(p)) {
        EXPECT_TRUE(p.r <= 16 && p.g <= 21 && p.b <= 26) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(opaque, 484);
  EXPECT_EQ(transparent, 220);
  // Nothing but the halo (1 to 9), the ring (216), the square and clear pixels.
  for (const int a : alphas) EXPECT_TRUE(a == 0 || (a >= 1 && a <= 9) || a == 216 || a == 255) << a;
  EXPECT_TRUE(alphas.contains(216));
  EXPECT_TRUE(alphas.contains(1) && alphas.contains(9));

  // The halo reaches the borders in the middle of each side; the corners are clear.
  for (const auto& [x, y] : {std::pair{0, 16}, {31, 15}, {16, 0}, {15, 31}}) {
    EXPECT_TRUE(at(x, y).a >= 1 && at(x, y).a <= 9) << x << "," << y;
  }
  for (const auto& [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}, {3, 3}, {28, 28}}) {
    EXPECT_EQ(at(x, y).a, 0) << x << "," << y;
  }
  // The ring on a straight side, then the opaque square inside it.
  EXPECT_EQ(at(3, 16).a, 216);
  EXPECT_EQ(at(16, 28).a, 216);
  EXPECT_EQ(at(4, 16).a, 255);
}

TEST_F(WindowIcon, MintMarkIsAWideBarNarrowingIntoAStem) {
  int brightest = 0;
  std::vector<int> widths(32, 0);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const Pixel p = at(x, y);
      if (!is_mint(p)) continue;
      EXPECT_TRUE(x >= 12 && x <= 20 && y >= 11 && y <= 19) << x << "," << y;
      ++widths[static_cast<std::size_t>(y)];
      if (p.r == 0 && p.g == 255 && p.b == 192) ++brightest;
      EXPECT_LE(p.g, 255);
      EXPECT_TRUE(p.g > p.b && p.b > p.r);
    }
  }
  EXPECT_GT(brightest, 0);
  EXPECT_EQ(widths[11], 9);  // the full width of the mark on top
  EXPECT_GT(widths[19], 0);  // down to the bottom row
  for (int y = 12; y <= 19; ++y) EXPECT_LE(widths[y], widths[y - 1]) << "row " << y;
  EXPECT_LT(widths[19], widths[11]);
  // Centred on column 16.
  for (int y = 11; y <= 19; ++y) {
    EXPECT_TRUE(is_mint(at(16, y))) << y;
    for (int dx = 1; dx <= 4; ++dx) EXPECT_EQ(is_mint(at(16 - dx, y)), is_mint(at(16 + dx, y))) << y;
  }
}

}  // namespace
}  // namespace velkora::context
