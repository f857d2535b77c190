/*
 * Tests the core image commands and decoder. PNG and JPEG bytes, raw RGBA and files become
 * resources whose size and pixels read back, and malformed, oversized or non-regular inputs are
 * refused with specific messages. The Images fixture makes test images by running convert into a
 * temp directory, writes raw pixels, and base64-encodes bytes so each command is tried with both
 * its array and string forms. Helpers build PNGs by hand with zlib so that headers can declare
 * sizes far beyond their data. A forked child measures how much memory decoding takes, to show
 * oversized images are refused before their pixels are allocated.
 */
#include "platform/core/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/core/caller.hpp"

using namespace velkora;
using velkora::testing::Caller;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

namespace {

// 3x2 pixels, every one different, some translucent.
const Bytes kPixels = {255, 0,  0,  255, 0,  255, 0,  128, 0,   0,   255, 0,
                       10,  20, 30, 40,  50, 60,  70, 255, 200, 210, 220, 230};

// Each test gets its own temp directory, holding the files that convert and write_raw make, and
// its own Caller, which answers a command's result or its error text.
class Images : public ::testing::Test {
 protected:
  // Converts raw RGBA (or an ImageMagick built-in picture) with ImageMagick; answers the file's bytes.
  Bytes convert(const std::vector<std::string>& args, const std::string& out_name) {
    // Each argument is wrapped in single quotes so that specs like rgba:path pass through the
    // shell as one word; arguments must not contain a single quote themselves.
    std::string command = "convert";
    for (const auto& a : args) command += " '" + a + "'";
    const auto out = dir_.path() / out_name;
    command += " '" + out.string() + "' 2>&1";
    // A non-zero status fails the test but does not stop it; the output file is read regardless.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string text = velkora::testing::read_file(out);
    return Bytes(text.begin(), text.end());
  }
  // The bytes go out unchanged, overwriting any earlier pixels.rgba; raw data carries no size or
  // depth, so callers pass both to convert.
  std::filesystem::path write_raw(const Bytes& rgba) {
    const auto path = dir_.path() / "pixels.rgba";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(rgba.data()), rgba.size());
    return path;
  }
  // Standard base64 with '=' padding: each 3-byte group becomes four characters, a missing second
  // byte makes the last two '=' and a missing third the last one. Example: 4 bytes give 8
  // characters, ending in '=='.
  static std::string base64(const Bytes& bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      // bytes[i] is promoted to int before the shift, so the 24-bit group fits; bytes past the end
      // count as zero.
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

// The same 3x2 image made five ways (PNG as an array, as base64 and by path, and raw RGBA as an
// array and as base64) must give a resource whose size and pixels, translucency included, equal
// kPixels.
TEST_F(Images, PngBytesComeBackAsTheirPixelsWhicheverWayTheyArrive) {
  const auto raw = write_raw(kPixels);
  // With -depth 8 and the rgba: prefix, convert reads four bytes per pixel, so 24 bytes for the
  // 3x2 grid.
  const Bytes png = convert({"-size", "3x2", "-depth", "8", "rgba:" + raw.string()}, "image.png");
  const auto png_path = dir_.path() / "image.png";

  for (const Json& made : {page_.ok("image|from_bytes", {{"bytes", png}}),
                           page_.ok("image|from_bytes", {{"bytes", base64(png)}}),
                           page_.ok("image|from_path", {{"path", png_path.string()}}),
                           page_.ok("image|new", {{"rgba", kPixels}, {"width", 3}, {"height", 2}}),
                           page_.ok("image|new", {{"rgba", base64(kPixels)}, {"width", 3}, {"height", 2}})}) {
    // Resource ids are integers; anything else means the command answered something other than a
    // new resource.
    ASSERT_TRUE(made.is_number_integer()) << made.dump();
    EXPECT_EQ(page_.ok("image|size", {{"rid", made}}), (Json{{"width", 3}, {"height", 2}}));
    EXPECT_EQ(page_.ok("image|rgba", {{"rid", made}}).get<Bytes>(), kPixels);
  }
}

// JPEG carries no alpha, so every decoded alpha must be 255; colours need only lie within 8 of
// pure blue because the encoding is lossy.
TEST_F(Images, JpegBytesDecodeToOpaquePixels) {
  const Bytes jpeg = convert({"-size", "16x8", "xc:rgb(0,0,255)", "-quality", "95"}, "image.jpg");
  const Json rid = page_.ok("image|from_bytes", {{"bytes", jpeg}});
  EXPECT_EQ(page_.ok("image|size", {{"rid", rid}}), (Json{{"width", 16}, {"height", 8}}));
  const auto rgba = page_.ok("image|rgba", {{"rid", rid}}).get<Bytes>();
  // 16 x 8 pixels at four bytes each is 512 bytes.
  ASSERT_EQ(rgba.size(), 16u * 8 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    EXPECT_LE(rgba[i], 8) << i;  // lossy: close to pure blue
    EXPECT_LE(rgba[i + 1], 8) << i;
    EXPECT_GE(rgba[i + 2], 247) << i;
    EXPECT_EQ(rgba[i + 3], 255) << i;
  }
}

// A CMYK JPEG of red must come back as RGB within 16 of 255,0,0, so the decoder has to convert
// from CMYK and not pass the four channels through.
TEST_F(Images, CmykJpegDecodesToItsColours) {
  const Bytes jpeg =
      convert({"-size", "8x8", "xc:rgb(255,0,0)", "-colorspace", "CMYK", "-quality", "95"}, "cmyk.jpg");
  const Json rid = page_.ok("image|from_bytes", {{"bytes", jpeg}});
  const auto rgba = page_.ok("image|rgba", {{"rid", rid}}).get<Bytes>();
  ASSERT_EQ(rgba.size(), 8u * 8 * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    EXPECT_GE(rgba[i], 240) << i;
    EXPECT_LE(rgba[i + 1], 16) << i;
    EXPECT_LE(rgba[i + 2], 16) << i;
    EXPECT_EQ(rgba[i + 3], 255) << i;
  }
}

// Each refusal is matched by a fragment of its message: a GIF, a PNG cut in half, a JPEG cut to
// two thirds, an array with a value over 255, a string that is not base64, a small file declaring
// too many pixels, and RGBA of the wrong length.
TEST_F(Images, RefuseWhatIsNotAPngOrJpegImageOfAllowedSize) {
  const Bytes gif = convert({"-size", "2x2", "xc:red"}, "image.gif");
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", gif}}), ::testing::HasSubstr("PNG or JPEG"));
  const auto raw = write_raw(kPixels);
  Bytes png = convert({"-size", "3x2", "-depth", "8", "rgba:" + raw.string()}, "image.png");
  png.resize(png.size() / 2);
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", png}}), ::testing::HasSubstr("invalid png image"));
  Bytes jpeg = convert({"-size", "64x64", "gradient:", "-quality", "90"}, "cut.jpg");
  jpeg.resize(jpeg.size() * 2 / 3);
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", jpeg}}),
              ::testing::HasSubstr("invalid jpeg image: the data ends before the image does"));
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", {1, 300}}}), ::testing::HasSubstr("`bytes`"));
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", "not base64!"}}), ::testing::HasSubstr("`bytes`"));

  // Small as a file, too many pixels once decoded.
  const Bytes huge = convert({"-size", "5000x4000", "xc:red"}, "huge.png");
  // The file stays under kMaxImageBytes, so only its 20,000,000 decoded pixels can get it refused.
  EXPECT_LT(huge.size(), core::kMaxImageBytes);
  EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", huge}}), ::testing::HasSubstr("5000x4000"));

  // 2x2 RGBA needs 2 * 2 * 4 = 16 bytes, but kPixels has 24.
  EXPECT_THAT(page_.error("image|new", {{"rgba", kPixels}, {"width", 2}, {"height", 2}}),
              ::testing::HasSubstr("needs 16"));
}

// Width and height must be positive integers. Zero, fractions, negatives and strings name the
// field at fault; sizes over the cap, even beyond any integer type, are reported with the numbers
// as the caller gave them.
TEST_F(Images, NewRefusesSizesOutOfRangeWhateverTheNumber) {
  struct Case {
    Json width, height;
    std::string error;
  } cases[] = {
      {0, 2, "`width`"},
      {1.5, 2, "`width`"},
      {2, -1, "`height`"},
      {"2", 2, "`width`"},
      {100000, 2, "image of 100000x2 pixels is larger than"},
      {4097, 4096, "image of 4097x4096 pixels is larger than"},
      // Numbers beyond every integer type: the text shows them as given.
      {2, 8e98, "image of 2x8e+98 pixels is larger than"},
      {18446744073709551616.0, 1, "image of 1.8446744073709552e+19x1 pixels"},
      {1e300, 1e300, "image of 1e+300x1e+300 pixels"},
  };
  // The rgba array is empty in every case, so the expected messages must come from the size checks
  // and not the pixel length.
  for (const auto& c : cases)
    EXPECT_THAT(page_.error("image|new", {{"rgba", Json::array()}, {"width", c.width}, {"height", c.height}}),
                ::testing::HasSubstr(c.error))
        << c.width.dump() << "x" << c.height.dump();
}

// from_path must refuse directories, FIFOs and devices, relative paths, missing files and files
// over kMaxImageBytes, each with its own message.
TEST_F(Images, FromPathReadsRegularFilesOnly) {
  EXPECT_THAT(page_.error("image|from_path", {{"path", dir_.path().string()}}),
              ::testing::HasSubstr("not a regular file"));
  const auto fifo = dir_.path() / "fifo";
  // The FIFO is readable and writable by the owner only, and nothing ever opens it for writing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened without blocking and refused, rather than waiting for a writer.
  EXPECT_THAT(page_.error("image|from_path", {{"path", fifo.string()}}),
              ::testing::HasSubstr("not a regular file"));
  // Reading /dev/zero would never end, so it must be refused by its file type.
  EXPECT_THAT(page_.error("image|from_path", {{"path", "/dev/zero"}}),
              ::testing::HasSubstr("not a regular file"));
  EXPECT_THAT(page_.error("image|from_path", {{"path", "image.png"}}), ::testing::HasSubstr("absolute"));
  EXPECT_THAT(page_.error("image|from_path", {{"path", (dir_.path() / "missing.png").string()}}),
              ::testing::HasSubstr("No such file"));

  // A big file is refused by its size, before it is read.
  const auto big = dir_.path() / "big.png";
  velkora::testing::write_file(big, "");
  // The empty file is extended with zeros to one byte past the cap.
  std::filesystem::resize_file(big, core::kMaxImageBytes + 1);
  EXPECT_THAT(page_.error("image|from_path", {{"path", big.string()}}), ::testing::HasSubstr("larger than"));
}

namespace {

// Writes the value big-endian, as PNG stores lengths and sizes: 0x01020304 gives 01 02 03 04.
void put32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A chunk is its length, a four-byte type, the data, then a CRC-32 over the type and data only;
// start marks where the type begins so the length stays out of the CRC.
void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A grey PNG of the given size whose first `rows` rows are black (the others missing).
Bytes grey_png(std::uint32_t width, std::uint32_t height, std::uint32_t rows) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8 bits, grey, deflate, no filter, not interlaced
  png_chunk(out, "IHDR", header);
  {
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    // Each row is one filter byte plus width grey bytes, all zero: a 12000-wide row is 12001
    // bytes.
    const Bytes row(std::size_t{width} + 1, 0);  // filter type 0, then the pixels
    Bytes compressed;
    // Output is drained 64 KiB at a time; the inner loop repeats while deflate fills the whole
    // buffer, since more output may still be pending.
    std::array<std::uint8_t, 1 << 16> chunk{};
    for (std::uint32_t y = 0; y < rows; ++y) {
      z.next_in = const_cast<Bytef*>(row.data());
      z.avail_in = static_cast<uInt>(row.size());
      // Only the last row finishes the stream; with rows of 0 nothing is fed and the IDAT chunk is
      // empty.
      const int flush = y + 1 == rows ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        deflate(&z, flush);
        compressed.insert(compressed.end(), chunk.data(), z.next_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    // All compressed rows go into one IDAT chunk, so when rows is below height the header declares
    // a size its data does not fill.
    png_chunk(out, "IDAT", compressed);
  }
  png_chunk(out, "IEND", {});
  return out;
}

// The process's largest amount of heap in use while `fn` runs, in a forked child.
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
// Bytes currently allocated and the highest total reached, updated from the allocator hooks.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};
// Adds each allocation to the running total, then raises the peak; a failed compare_exchange_weak
// reloads peak, so the loop ends once the peak is at least now.
void on_malloc(const volatile void*, std::size_t size) {
  const std::size_t now = g_in_use += size;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
// The free hook is given no size, so the block's size is asked of the allocator; null frees are
// ignored.
void on_free(const volatile void* p) {
  if (p) g_in_use -= __sanitizer_get_allocated_size(p);
}
#endif

// 32 MiB of growth allowed while decoding; a 12000x12000 grey image alone would need 144,000,000
// bytes of pixels.
constexpr std::size_t kDecodeBudget = 32u << 20;

// In the child: decodes `bytes` with the heap's growth (or, without the sanitizer's hooks, the
// address space) bounded, and ends with status 0 when the image was refused as too large.
[[noreturn]] void decode_within_budget(const Bytes& bytes) {
#if defined(__SANITIZE_ADDRESS__)
  // Hooks go in only in the forked child, and only allocations made from here on are counted.
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  auto result = core::decode_image(bytes);
  const std::size_t peak = g_peak.load();
  std::fprintf(stderr, "peak %zu bytes\n", peak);
  // Going over the budget exits with status 2, which the expectation of status 0 rejects.
  if (peak > kDecodeBudget) std::_Exit(2);
#else
  // Reads the current virtual size in KiB from the VmSize line, so the limit below allows only
  // kDecodeBudget more.
  std::ifstream status("/proc/self/status");
  std::string line;
  std::size_t vm_kib = 0;
  while (std::getline(status, line))
    if (line.starts_with("VmSize:")) vm_kib = std::stoul(line.substr(7));
  // The soft limit is the current size plus the budget and the hard limit is unlimited; an
  // allocation past the soft limit fails.
  const rlimit limit{vm_kib * 1024 + kDecodeBudget, RLIM_INFINITY};
  ::setrlimit(RLIMIT_AS, &limit);
  auto result = core::decode_image(bytes);
#endif
  std::fprintf(stderr, "%s\n", result ? "decoded" : result.error().c_str());
  // _Exit skips destructors and atexit handlers; status 0 only when decoding failed with a 'larger
  // than' message, and 1 for a successful decode or any other error.
  std::_Exit(!result && result.error().find("larger than") != std::string::npos ? 0 : 1);
}

}  // namespace

// Each oversized case runs in a forked child under the memory budget and must exit 0 having
// printed 'larger than'; images exactly at the caps still decode, and one past or with no pixels
// is refused.
TEST_F(Images, OversizedImagesAreRefusedBeforeTheirPixelsAreAllocated) {
  // A tiny JPEG made by the converter, its frame header then rewritten to 65000x65000.
  Bytes jpeg = convert({"-size", "8x8", "xc:gray", "-quality", "90"}, "small.jpg");
  // FF C0 marks a baseline frame; after it come a two-byte length and a precision byte, then
  // height and width as big-endian 16-bit values at at+5 and at+7.
  const auto sof = std::ranges::search(jpeg, Bytes{0xff, 0xc0}).begin();
  ASSERT_NE(sof, jpeg.end());
  const auto at = static_cast<std::size_t>(sof - jpeg.begin());
  for (std::size_t offset : {at + 5, at + 7}) {  // height, width
    // 65000 is 0xFDE8: high byte 0xFD, low byte 0xE8.
    jpeg[offset] = 65000 >> 8;
    jpeg[offset + 1] = 65000 & 0xff;
  }
  // image_size reads only the header, so it reports the rewritten size without decoding anything.
  const auto size = core::image_size(jpeg);
  ASSERT_TRUE(size.has_value()) << size.error();
  ASSERT_EQ(std::pair(size->width, size->height), std::pair(65000u, 65000u));

  struct Case {
    std::string name;
    Bytes bytes;
  } cases[] = {
      {"whole 12000x12000 png", grey_png(12000, 12000, 12000)},
      {"8192x8192 png header", grey_png(8192, 8192, 1)},
      {"20000x20000 png header", grey_png(20000, 20000, 1)},
      {"65000x65000 jpeg header", jpeg},
  };
  // The full 12000x12000 PNG of zero bytes compresses to under 1 MiB, so its file size alone
  // cannot get it refused.
  EXPECT_LT(cases[0].bytes.size(), 1u << 20);
  // EXPECT_EXIT runs the helper in a child, and 'larger than' must match the child's stderr, where
  // the helper prints the error.
  for (const auto& c : cases)
    EXPECT_EXIT(decode_within_budget(c.bytes), ::testing::ExitedWithCode(0), "larger than") << c.name;

  // At the caps themselves images decode.
  for (const auto& [width, height] :
       {std::pair(4096u, 4096u), std::pair(8192u, 2048u), std::pair(1u, 8192u)}) {
    // These sit at a total of 4096 * 4096 = 16,777,216 pixels or at a side of 8192.
    const Json rid = page_.ok("image|from_bytes", {{"bytes", grey_png(width, height, height)}});
    EXPECT_EQ(page_.ok("image|size", {{"rid", rid}}), (Json{{"width", width}, {"height", height}}));
  }
  // 4097x4096 passes the pixel total by 4096, 8193x1 passes the side, and 0x1 has no pixels;
  // either message is accepted.
  for (const auto& [width, height] : {std::pair(4097u, 4096u), std::pair(8193u, 1u), std::pair(0u, 1u)})
    EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", grey_png(width, height, 1)}}),
                ::testing::AnyOf(::testing::HasSubstr("larger than"), ::testing::HasSubstr("no pixels")))
        << width << "x" << height;
}

// Truncated or misordered headers must be refused with a message naming what is missing, while a
// JPEG with stray and fill bytes before its frame marker must still give its size.
TEST_F(Images, HeadersThatDoNotDeclareASizeAreRefused) {
  const Bytes jpeg = convert({"-size", "8x8", "xc:gray"}, "small.jpg");
  const auto frame =
      static_cast<std::size_t>(std::ranges::search(jpeg, Bytes{0xff, 0xc0}).begin() - jpeg.begin());
  Bytes png = grey_png(2, 2, 2);
  Bytes png_second_chunk = png;
  // Offset 12 is the type of the first chunk, after the 8-byte signature and the 4-byte length, so
  // the file no longer starts with IHDR.
  std::copy_n("tEXt", 4, png_second_chunk.begin() + 12);
  // Bytes between segments and fill bytes before a marker are skipped, as the decoder does.
  Bytes jpeg_with_padding(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(frame));
  // 00 42 are stray bytes and FF FF are fill bytes, both before the frame marker's own FF C0.
  jpeg_with_padding.insert(jpeg_with_padding.end(), {0x00, 0x42, 0xff, 0xff});
  jpeg_with_padding.insert(jpeg_with_padding.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(frame),
                           jpeg.end());
  ASSERT_TRUE(core::image_size(jpeg_with_padding).has_value());
  EXPECT_EQ(core::image_size(jpeg_with_padding)->width, 8u);

  // The cases are a PNG of signature only, and one cut at 28 bytes, which holds 12 of IHDR's 13
  // data bytes. For JPEG they are one cut at 3 bytes, before its frame header or 6 bytes into it,
  // scan or end markers before any frame, and a segment length of 1, below the two bytes the
  // length field itself takes.
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"png signature only", Bytes(png.begin(), png.begin() + 8), "no image header"},
      {"png cut in its header", Bytes(png.begin(), png.begin() + 28), "no image header"},
      {"png without its header first", png_second_chunk, "does not begin with its image header"},
      {"jpeg start only", Bytes(jpeg.begin(), jpeg.begin() + 3), "no frame header"},
      {"jpeg cut before its frame header",
       Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(frame)), "no frame header"},
      {"jpeg cut in its frame header",
       Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(frame) + 6), "truncated frame header"},
      {"jpeg image data first", Bytes{0xff, 0xd8, 0xff, 0xda, 0x00, 0x02}, "before the image data"},
      {"jpeg ends first", Bytes{0xff, 0xd8, 0xff, 0xd9}, "before the image data"},
      {"jpeg segment of length 1", Bytes{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x01}, "length 1"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(page_.error("image|from_bytes", {{"bytes", c.bytes}}), ::testing::HasSubstr(c.error))
        << c.name;
  }
}
