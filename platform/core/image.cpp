// "image": pictures kept as page resources, made from pixels, from PNG or JPEG bytes or files.
#include "platform/core/image.hpp"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

// After <png.h>, which declares FILE for it.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/family.hpp"
#include "platform/util/base64.hpp"

namespace velkora::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Shortest exact text of a whole number a page gave, however large: no cast to an integer type.
std::string whole_text(double value) {
  std::array<char, 64> text{};
  const auto format = value < 1e16 ? std::chars_format::fixed : std::chars_format::general;
  const auto end = std::to_chars(text.data(), text.data() + text.size(), value, format).ptr;
  return std::string(text.data(), end);
}

std::string too_large_text(double width, double height) {
  return "image of " + whole_text(width) + "x" + whole_text(height) + " pixels is larger than " +
         std::to_string(kMaxImageSide) + " a side or " + std::to_string(kMaxImagePixels) + " pixels";
}

// In doubles, so any number a page sends is compared before it is cast; the product of two
// sides within the cap is exact.
bool size_allowed(double width, double height) {
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= static_cast<double>(kMaxImagePixels);
}

// Bytes given as an array of 0..255 or as a base64 string.
std::expected<Bytes, nlohmann::json> bytes_arg(const nlohmann::json& args, std::string_view name,
                                               std::size_t most) {
  const nlohmann::json error = invalid_args(name, "expected an array of bytes (0 to 255) or a base64 string");
  const auto it = args.find(name);
  if (it == args.end()) return std::unexpected(error);
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() / 4 * 3 > most)
      return std::unexpected(nlohmann::json("`" + std::string(name) + "` is too large"));
    // Padding may be left out: pages have always been able to send it so.
    auto decoded = util::decode_base64(text, util::Base64Padding::Optional);
    if (!decoded) return std::unexpected(error);
    return *decoded;
  }
  if (!it->is_array()) return std::unexpected(error);
  if (it->size() > most) return std::unexpected(nlohmann::json("`" + std::string(name) + "` is too large"));
  Bytes out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255)
      return std::unexpected(error);
    out.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>()));
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  std::array<char, JMSG_LENGTH_MAX> message{};
  bool ended_early = false;
};

[[noreturn]] void on_jpeg_error(j_common_ptr info) {
  auto* error = reinterpret_cast<JpegError*>(info->err);
  info->err->format_message(info, error->message.data());
  std::longjmp(error->jump, 1);
}

// Warnings are not printed; data that ends before the image does is an error of its own.
void on_jpeg_message(j_common_ptr info, int level) {
  if (level >= 0) return;
  if (info->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegError*>(info->err)->ended_early = true;
}

// Each scan of a progressive image goes over all of it again: a small file of many scans would
// hold the command for long.
constexpr int kMaxJpegScans = 500;

void on_jpeg_progress(j_common_ptr info) {
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number <= kMaxJpegScans) return;
  auto* error = reinterpret_cast<JpegError*>(info->err);
  std::snprintf(error->message.data(), error->message.size(), "more than %d scans", kMaxJpegScans);
  std::longjmp(error->jump, 1);
}

// Adobe's inverted CMYK, as image editors write it, to opaque RGBA in place.
void cmyk_to_rgba(std::vector<std::uint8_t>& pixels) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    const unsigned k = pixels[i + 3];
    for (std::size_t c = 0; c < 3; ++c) pixels[i + c] = static_cast<std::uint8_t>(pixels[i + c] * k / 255);
    pixels[i + 3] = 255;
  }
}

// The decoder's own header is read, and its size compared with `size`, before it allocates
// anything for the pixels. No C++ object lives in this frame across the jump back.
std::optional<std::string> decode_jpeg(std::span<const std::uint8_t> bytes, ImageSize size,
                                       shell::RgbaImage& image) {
  jpeg_decompress_struct info{};
  JpegError error{};
  jpeg_progress_mgr progress{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_jpeg_error;
  error.manager.emit_message = on_jpeg_message;
  progress.progress_monitor = on_jpeg_progress;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return std::string(error.message.data());
  }
  jpeg_create_decompress(&info);
  info.progress = &progress;
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (info.image_width != size.width || info.image_height != size.height) {
    jpeg_destroy_decompress(&info);
    return "its size is not the one in its header";
  }
  jpeg_start_decompress(&info);
  image.width = info.output_width;
  image.height = info.output_height;
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.rgba.data() + std::size_t{info.output_scanline} * image.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  if (error.ended_early) return "the data ends before the image does";
  if (cmyk) cmyk_to_rgba(image.rgba);
  return std::nullopt;
}

std::optional<std::string> decode_png(std::span<const std::uint8_t> bytes, ImageSize size,
                                      shell::RgbaImage& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  struct Release {
    png_image* png;
    ~Release() { png_image_free(png); }
  } release{&png};
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::string(png.message);
  if (png.width != size.width || png.height != size.height) return "its size is not the one in its header";
  png.format = PNG_FORMAT_RGBA;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) return std::string(png.message);
  return std::nullopt;
}

std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[at + i];
  return value;
}

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The image header chunk must come first, and the decoder sizes its buffer from it.
std::expected<ImageSize, std::string> png_size(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kHeaderEnd = 8 + 8 + 13;
  if (bytes.size() < kHeaderEnd) return std::unexpected("invalid png image: no image header");
  if (big_endian(bytes, 8, 4) != 13 || !std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR"))
    return std::unexpected("invalid png image: it does not begin with its image header");
  return ImageSize{big_endian(bytes, 16, 4), big_endian(bytes, 20, 4)};
}

// Walks the markers the way the decoder does (bytes between segments skipped, fill bytes
// before a marker ignored) up to the first frame header, which holds the size.
std::expected<ImageSize, std::string> jpeg_size(std::span<const std::uint8_t> bytes) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected("invalid jpeg image: " + std::string(why));
  };
  std::size_t at = 2;  // past the start-of-image marker
  while (true) {
    while (at < bytes.size() && bytes[at] != 0xff) ++at;
    while (at < bytes.size() && bytes[at] == 0xff) ++at;
    if (at >= bytes.size()) return invalid("no frame header");
    const std::uint8_t marker = bytes[at++];
    if (marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
    if (marker == 0xd8) return invalid("a second start of image");
    if (marker == 0xd9 || marker == 0xda) return invalid("no frame header before the image data");
    if (at + 2 > bytes.size()) return invalid("no frame header");
    const std::size_t length = big_endian(bytes, at, 2);
    if (length < 2) return invalid("a marker segment of length " + std::to_string(length));
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      // length, precision, height, width
      if (length < 8 || at + 7 > bytes.size()) return invalid("a truncated frame header");
      return ImageSize{big_endian(bytes, at + 5, 2), big_endian(bytes, at + 3, 2)};
    }
    at += length;
  }
}

std::expected<Bytes, std::string> read_image_file(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return std::unexpected("image path must be absolute: \"" + path + "\"");
  // Non-blocking, so a FIFO cannot hold the command; it is refused below as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected("cannot open \"" + path + "\": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot read \"" + path + "\": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("\"" + path + "\" is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes)
    return std::unexpected("\"" + path + "\" is larger than " + std::to_string(kMaxImageBytes) + " bytes");
  Bytes bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read \"" + path + "\": " + std::strerror(errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void answer_new_image(shell::Invoke& invoke, std::expected<shell::RgbaImage, std::string> image) {
  if (!image) return invoke.respond(std::unexpected(nlohmann::json(image.error())));
  auto pixels = std::make_shared<const shell::RgbaImage>(std::move(*image));
  auto rid = Resources::of(invoke).add(invoke, std::make_shared<ImageResource>(std::move(pixels)));
  if (!rid) return invoke.respond(std::unexpected(rid.error()));
  invoke.respond(*rid);
}

void new_image(shell::Invoke& invoke) {
  auto width = required_number(invoke.args, "width");
  auto height = required_number(invoke.args, "height");
  if (!width || !height || *width != std::floor(*width) || *height != std::floor(*height) || *width < 1 ||
      *height < 1)
    return invoke.respond(fail(invalid_args("`width` and `height` must be whole numbers of at least 1")));
  if (!size_allowed(*width, *height))
    return invoke.respond(std::unexpected(nlohmann::json(too_large_text(*width, *height))));
  auto rgba = bytes_arg(invoke.args, "rgba", kMaxImagePixels * 4);
  if (!rgba) return invoke.respond(std::unexpected(rgba.error()));
  shell::RgbaImage image{std::move(*rgba), static_cast<std::uint32_t>(*width),
                         static_cast<std::uint32_t>(*height)};
  const std::size_t expected = std::size_t{image.width} * image.height * 4;
  if (image.rgba.size() != expected)
    return invoke.respond(std::unexpected(nlohmann::json(
        "`rgba` holds " + std::to_string(image.rgba.size()) + " bytes; a " + std::to_string(image.width) +
        "x" + std::to_string(image.height) + " image needs " + std::to_string(expected))));
  answer_new_image(invoke, std::move(image));
}

void from_bytes(shell::Invoke& invoke) {
  auto bytes = bytes_arg(invoke.args, "bytes", kMaxImageBytes);
  if (!bytes) return invoke.respond(std::unexpected(bytes.error()));
  answer_new_image(invoke, decode_image(*bytes));
}

void from_path(shell::Invoke& invoke) {
  auto path = required_string(invoke.args, "path");
  if (!path) return invoke.respond(std::unexpected(path.error()));
  auto bytes = read_image_file(*path);
  if (!bytes) return invoke.respond(std::unexpected(nlohmann::json(bytes.error())));
  answer_new_image(invoke, decode_image(*bytes));
}

// A command on the caller's image {"rid"}.
CommandFn on_image(std::function<nlohmann::json(const shell::RgbaImage&)> fn) {
  return [fn = std::move(fn)](shell::Invoke& invoke) {
    auto rid = rid_arg(invoke.args, "rid");
    if (!rid) return invoke.respond(std::unexpected(rid.error()));
    auto image = Resources::of(invoke).find_as<ImageResource>(invoke, *rid, "an image");
    if (!image) return invoke.respond(std::unexpected(image.error()));
    invoke.respond(fn(*(*image)->pixels()));
  };
}

}  // namespace

std::expected<ImageSize, std::string> image_size(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kPngSignature.size() &&
      std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin()))
    return png_size(bytes);
  if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff) return jpeg_size(bytes);
  return std::unexpected("unsupported image format: expected PNG or JPEG data");
}

std::expected<shell::RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxImageBytes)
    return std::unexpected("image data is larger than " + std::to_string(kMaxImageBytes) + " bytes");
  // The size is checked from the header before any decoder sees the data, and the decoder's
  // own reading of it must then agree.
  const auto size = image_size(bytes);
  if (!size) return std::unexpected(size.error());
  const char* type = bytes[0] == 0xff ? "jpeg" : "png";
  if (size->width == 0 || size->height == 0)
    return std::unexpected("invalid " + std::string(type) + " image: it has no pixels");
  if (!size_allowed(size->width, size->height))
    return std::unexpected(too_large_text(size->width, size->height));

  // Only the two formats pages are promised: no other decoder sees page data.
  shell::RgbaImage image;
  const auto failed = *type == 'j' ? decode_jpeg(bytes, *size, image) : decode_png(bytes, *size, image);
  if (failed) return std::unexpected("invalid " + std::string(type) + " image: " + *failed);
  return image;
}

std::expected<std::shared_ptr<const shell::RgbaImage>, nlohmann::json> image_arg(const shell::Invoke& invoke,
                                                                                 const nlohmann::json& args,
                                                                                 std::string_view name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return nullptr;
  auto rid = rid_arg(args, name);
  if (!rid) return std::unexpected(rid.error());
  auto image = Resources::of(invoke).find_as<ImageResource>(invoke, *rid, "an image");
  if (!image) return std::unexpected(image.error());
  return (*image)->pixels();
}

std::unique_ptr<shell::Plugin> make_image_family() {
  return std::make_unique<Family>(
      "image",
      CommandTable{
          {"new", new_image},
          {"from_bytes", from_bytes},
          {"from_path", from_path},
          {"rgba", on_image([](const shell::RgbaImage& image) { return nlohmann::json(image.rgba); })},
          {"size", on_image([](const shell::RgbaImage& image) {
             return nlohmann::json{{"width", image.width}, {"height", image.height}};
           })},
      });
}

}  // namespace velkora::core
