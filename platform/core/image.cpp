// "image": pictures kept as page resources, made from pixels, from PNG or JPEG bytes or files.
#include "platform/core/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/family.hpp"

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

std::optional<Bytes> decode_base64(std::string_view text) {
  std::array<int, 256> value{};
  value.fill(-1);
  const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Bytes given as an array of 0..255 or as a base64 string.
std::expected<Bytes, nlohmann::json> bytes_arg(const shell::Invoke& invoke, std::string_view name,
                                               std::size_t most) {
  const nlohmann::json error =
      "invalid args `" + std::string(name) + "`: expected an array of bytes (0 to 255) or a base64 string";
  const auto it = invoke.args.find(name);
  if (it == invoke.args.end()) return std::unexpected(error);
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() / 4 * 3 > most)
      return std::unexpected(nlohmann::json("`" + std::string(name) + "` is too large"));
    auto decoded = decode_base64(text);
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

struct LoaderGuard {
  GdkPixbufLoader* loader;
  ~LoaderGuard() {
    // Closing an unfinished loader reports an error we do not want; it is dropped here.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
};

// What the loader reports before it allocates the pixels; checked against the header read here.
struct SizeCheck {
  int width = 0;
  int height = 0;
};

void on_size_prepared(GdkPixbufLoader*, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  check->width = width;
  check->height = height;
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
  auto rid = Resources::instance().add(invoke, std::make_shared<ImageResource>(std::move(pixels)));
  if (!rid) return invoke.respond(std::unexpected(rid.error()));
  invoke.respond(*rid);
}

void new_image(shell::Invoke& invoke) {
  auto width = number_arg(invoke, "width");
  auto height = number_arg(invoke, "height");
  if (!width || !height || *width != std::floor(*width) || *height != std::floor(*height) || *width < 1 ||
      *height < 1)
    return invoke.respond(std::unexpected(
        nlohmann::json("invalid args: `width` and `height` must be whole numbers of at least 1")));
  if (!size_allowed(*width, *height))
    return invoke.respond(std::unexpected(nlohmann::json(too_large_text(*width, *height))));
  auto rgba = bytes_arg(invoke, "rgba", kMaxImagePixels * 4);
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
  auto bytes = bytes_arg(invoke, "bytes", kMaxImageBytes);
  if (!bytes) return invoke.respond(std::unexpected(bytes.error()));
  answer_new_image(invoke, decode_image(*bytes));
}

void from_path(shell::Invoke& invoke) {
  auto path = string_arg(invoke, "path");
  if (!path) return invoke.respond(std::unexpected(path.error()));
  auto bytes = read_image_file(*path);
  if (!bytes) return invoke.respond(std::unexpected(nlohmann::json(bytes.error())));
  answer_new_image(invoke, decode_image(*bytes));
}

// A command on the caller's image {"rid"}.
CommandFn on_image(std::function<nlohmann::json(const shell::RgbaImage&)> fn) {
  return [fn = std::move(fn)](shell::Invoke& invoke) {
    auto rid = rid_arg(invoke, "rid");
    if (!rid) return invoke.respond(std::unexpected(rid.error()));
    auto image = Resources::instance().find_as<ImageResource>(invoke, *rid, "an image");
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
  // The loaders allocate the whole image as soon as they know its size, whatever is asked of
  // them then: the size is checked from the header before any loader sees the data.
  const auto size = image_size(bytes);
  if (!size) return std::unexpected(size.error());
  const char* type = bytes[0] == 0xff ? "jpeg" : "png";
  if (size->width == 0 || size->height == 0)
    return std::unexpected("invalid " + std::string(type) + " image: it has no pixels");
  if (!size_allowed(size->width, size->height))
    return std::unexpected(too_large_text(size->width, size->height));

  GError* error = nullptr;
  // Only the two formats pages are promised: no other loader sees page data.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) {
    std::string text = error ? error->message : "no loader";
    g_clear_error(&error);
    return std::unexpected("cannot decode " + std::string(type) + " images: " + text);
  }
  LoaderGuard guard{loader};
  SizeCheck check;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                       gdk_pixbuf_loader_close(loader, &error);
  if (!written) {
    std::string text = error ? error->message : "invalid data";
    g_clear_error(&error);
    return std::unexpected("invalid " + std::string(type) + " image: " + text);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!decoded) return std::unexpected("invalid " + std::string(type) + " image: no pixels");
  // The header read here and the decoder must agree, or the check above proved nothing.
  if (std::cmp_not_equal(check.width, size->width) || std::cmp_not_equal(check.height, size->height) ||
      std::cmp_not_equal(gdk_pixbuf_get_width(decoded), size->width) ||
      std::cmp_not_equal(gdk_pixbuf_get_height(decoded), size->height))
    return std::unexpected("invalid " + std::string(type) + " image: its size is not the one in its header");
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  if (!rgba) return std::unexpected("cannot convert the image to RGBA");
  shell::RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  const std::size_t row = std::size_t{image.width} * 4;
  image.rgba.resize(row * image.height);
  for (std::size_t y = 0; y < image.height; ++y)
    std::memcpy(image.rgba.data() + y * row, pixels + y * stride, row);
  g_object_unref(rgba);
  return image;
}

std::expected<std::shared_ptr<const shell::RgbaImage>, nlohmann::json> image_arg(const shell::Invoke& invoke,
                                                                                 std::string_view name) {
  const auto it = invoke.args.find(name);
  if (it == invoke.args.end() || it->is_null()) return nullptr;
  auto rid = rid_arg(invoke, name);
  if (!rid) return std::unexpected(rid.error());
  auto image = Resources::instance().find_as<ImageResource>(invoke, *rid, "an image");
  if (!image) return std::unexpected(image.error());
  return (*image)->pixels();
}

std::unique_ptr<shell::Plugin> make_image_family() {
  return std::make_unique<Family>(
      "image",
      std::map<std::string, CommandFn, std::less<>>{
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
