/*
 * Drives the image commands through a test caller, feeding in raw RGBA or encoded PNG and JPEG by
 * several routes, then reading each resulting id back for its size and RGBA bytes. Test pictures
 * are made by running ImageMagick's convert through the shell in a per-test temporary directory,
 * so the tool must be on the PATH. The fixture's convert, write_raw and base64 helpers prepare the
 * inputs. The tests then compare the answers of successful calls, or match error text against the
 * limits the commands keep: format, truncated data, byte ranges, decoded pixel count, dimensions
 * and the kind of file a path names.
 */
#include "platform/core/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/desktop_commands/caller.hpp"

using namespace velkora;
using velkora::testing::Caller;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// 3x2 pixels, every one different, some translucent.
const Bytes kPixels = {255, 0,  0,  255, 0,  255, 0,  128, 0,   0,   255, 0,
                       10,  20, 30, 40,  50, 60,  70, 255, 200, 210, 220, 230};

// Each test gets a fresh temporary directory for generated files and its own Caller, so file names
// such as image.png can be reused across tests.
class Images : public ::testing::Test {
 protected:
  // Converts raw RGBA (or an ImageMagick built-in picture) with ImageMagick; answers the file's bytes.
  Bytes convert(const std::vector<std::string>& args, const std::string& out_name) {
    // Each argument is wrapped in single quotes, so the shell passes paths and specs such as
    // rgba:<path> as one word.
    std::string command = "convert";
    for (const auto& a : args) command += " '" + a + "'";
    const auto out = dir_.path() / out_name;
    // The output path goes last, where convert takes it. 2>&1 sends the tool's complaints to
    // stdout, next to the failing command line in the test log.
    command += " '" + out.string() + "' 2>&1";
    // EXPECT rather than ASSERT: a failed conversion is reported with the full command, and the
    // helper still returns whatever is then read from the output path.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string text = velkora::testing::read_file(out);
    return Bytes(text.begin(), text.end());
  }
  std::filesystem::path write_raw(const Bytes& rgba) {
    const auto path = dir_.path() / "pixels.rgba";
    // Written in binary so the bytes land unchanged. The stream is a temporary, so it is flushed
    // and closed at the end of this statement, before convert reads the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rgba.data()), rgba.size());
    return path;
  }
  // Standard base64 with '=' padding, so tests can send the same bytes as one JSON string instead
  // of an array of numbers. Each group of up to three bytes becomes four characters. The 24 bytes
  // of kPixels make 8 groups and 32 characters with no padding, while a lone trailing byte gives
  // two characters followed by "==".
  static std::string base64(const Bytes& bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      // Bytes missing from the last group count as zero, so the 24-bit value n is always defined.
      // The padding chosen below hides the characters those zeros would produce.
      const std::uint32_t n = (bytes[i] << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                              (i + 2 < bytes.size() ? bytes[i + 2] : 0);
      out += table[(n >> 18) & 63];
      out += table[(n >> 12) & 63];
      out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
      out += i + 2 < bytes.size() ? table[n & 63] : '=';
    }
    return out;
  }

  velkora::testing::TempDir dir_;
  Caller page_;
};

}  // namespace

// Five routes are tried: PNG as a byte array, PNG as base64, PNG by file path, raw RGBA as an
// array, and raw RGBA as base64. Getting exactly kPixels back from the PNG routes shows that
// decoding keeps the translucent alpha values untouched.
TEST_F(Images, PngBytesComeBackAsTheirPixelsWhicheverWayTheyArrive) {
  const auto raw = write_raw(kPixels);
  // The rgba: input has no header, so -size and -depth tell convert how to read it: 3x2 pixels at
  // 8 bits per channel, which is 24 bytes.
  const Bytes png = convert({"-size", "3x2", "-depth", "8", "rgba:" + raw.string()}, "image.png");
  // convert already wrote this file, so the from_path route reads the very PNG the other routes
  // send as bytes.
  const auto png_path = dir_.path() / "image.png";

  for (const Json& made : {page_.ok("image|from_bytes", {{"bytes", png}}),
                           page_.ok("image|from_bytes", {{"bytes", base64(png)}}),
                           page_.ok("image|from_path", {{"path", png_path.string()}}),
                           page_.ok("image|new", {{"rgba", kPixels}, {"width", 3}, {"height", 2}}),
                           page_.ok("image|new", {{"rgba", base64(kPixels)}, {"width", 3}, {"height", 2}})}) {
    // Stops this test before a non-integer answer is used as an rid in the size and rgba calls.
    ASSERT_TRUE(made.is_number_integer()) << made.dump();
    EXPECT_EQ(page_.ok("image|size", {{"rid", made}}), (Json{{"width", 3}, {"height", 2}}));
    EXPECT_EQ(page_.ok("image|rgba", {{"rid", made}}).get<Bytes>(), kPixels);
  }
}

TEST_F(Images, JpegBytesDecodeToOpaquePixels) {
  // Solid blue at 16x8. Quality 95 keeps the JPEG error small enough for the 8-level tolerance
  // checked below.
  const Bytes jpeg = convert({"-size", "16x8", "xc:rgb(0,0,255)", "-quality", "95"}, "image.jpg");
  const Json rid = page_.ok("image|from_bytes", {{"bytes", jpeg}});
  EXPECT_EQ(page_.ok("image|size", {{"rid", rid}}), (Json{{"width", 16}, {"height", 8}}));
  const auto rgba = page_.ok("image|rgba", {{"rid", rid}}).get<Bytes>();
  // 16 × 8 pixels × 4 bytes = 512. Pixels come back as RGBA even though JPEG has no alpha channel.
  ASSERT_EQ(rgba.size(), 16u * 8 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    EXPECT_LE(rgba[i], 8) << i;  // lossy: close to pure blue
    EXPECT_LE(rgba[i + 1], 8) << i;
    EXPECT_GE(rgba[i + 2], 247) << i;
    EXPECT_EQ(rgba[i + 3], 255) << i;
  }
}

TEST_F(Images, RefuseWhatIsNotAPngOrJpegImageOfAllowedSize) {
  // A well-formed picture of a format other than the two accepted ones.
  const Bytes gif = convert({"-size", "2x2", "xc:red"}, "image.gif");
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", gif}}), ::testing::HasSubstr("PNG or JPEG"));
  const auto raw = write_raw(kPixels);
  Bytes png = convert({"-size", "3x2", "-depth", "8", "rgba:" + raw.string()}, "image.png");
  // Cutting the file in half keeps the PNG signature but loses the data. The message shows it is
  // recognised as PNG and then fails to decode.
  png.resize(png.size() / 2);
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", png}}), ::testing::HasSubstr("invalid png image"));
  // 300 does not fit in a byte, and the error names the bytes argument.
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", {1, 300}}}), ::testing::HasSubstr("`bytes`"));
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", "not base64!"}}), ::testing::HasSubstr("`bytes`"));

  // Small as a file, too many pixels once decoded.
  const Bytes huge = convert({"-size", "5000x4000", "xc:red"}, "huge.png");
  // 5000 × 4000 = 20,000,000 pixels of one colour compress to under kMaxImageBytes. The refusal
  // must therefore come from the decoded size, which the message names.
  EXPECT_LT(huge.size(), core::kMaxImageBytes);
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", huge}}), ::testing::HasSubstr("5000x4000"));

  // A 2x2 picture needs 2 × 2 × 4 = 16 bytes, and kPixels holds 24.
  EXPECT_THAT(page_.error("image|new", {{"rgba", kPixels}, {"width", 2}, {"height", 2}}),
              ::testing::HasSubstr("needs 16"));
  // 0 × 2 × 4 = 0 matches the empty array, so only the width check itself can refuse this call.
  EXPECT_THAT(page_.error("image|new", {{"rgba", Json::array()}, {"width", 0}, {"height", 2}}),
              ::testing::HasSubstr("`width`"));
  EXPECT_THAT(page_.error("image|new", {{"rgba", Json::array()}, {"width", 1.5}, {"height", 2}}),
              ::testing::HasSubstr("`width`"));
  // 100000 × 2 × 4 = 800,000 bytes would be needed and none are given, yet the error is about
  // size, not about a byte-count mismatch.
  EXPECT_THAT(page_.error("image|new", {{"rgba", Json::array()}, {"width", 100000}, {"height", 2}}),
              ::testing::HasSubstr("larger than"));
}

TEST_F(Images, FromPathReadsRegularFilesOnly) {
  EXPECT_THAT(page_.error("image|from_path", {{"path", dir_.path().string()}}),
              ::testing::HasSubstr("not a regular file"));
  const auto fifo = dir_.path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened without blocking and refused, rather than waiting for a writer.
  EXPECT_THAT(page_.error("image|from_path", {{"path", fifo.string()}}),
              ::testing::HasSubstr("not a regular file"));
  // A character device that never ends, refused by kind before any read.
  EXPECT_THAT(page_.error("image|from_path", {{"path", "/dev/zero"}}),
              ::testing::HasSubstr("not a regular file"));
  EXPECT_THAT(page_.error("image|from_path", {{"path", "image.png"}}), ::testing::HasSubstr("absolute"));
  // The system's own error text is passed through.
  EXPECT_THAT(page_.error("image|from_path", {{"path", (dir_.path() / "missing.png").string()}}),
              ::testing::HasSubstr("No such file"));

  // A big file is refused by its size, before it is read.
  const auto big = dir_.path() / "big.png";
  velkora::testing::write_file(big, "");
  // Extends an empty file to one byte over the limit without the test writing those bytes. The
  // refusal shows the size is checked before reading.
  std::filesystem::resize_file(big, core::kMaxImageBytes + 1);
  EXPECT_THAT(page_.error("image|from_path", {{"path", big.string()}}), ::testing::HasSubstr("larger than"));
}
