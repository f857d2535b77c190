// "image": pictures kept as page resources, made from pixels, from PNG or JPEG bytes or files.
#include "platform/core/image.hpp"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/core/family.hpp"

namespace velkora::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
  return "image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels is larger than " +
         std::to_string(kMaxImageSide) + " a side or " + std::to_string(kMaxImagePixels) + " pixels";
}

bool size_allowed(std::uint64_t width, std::uint64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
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

struct SizeCheck {
  int width = 0;
  int height = 0;
  bool too_large = false;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  check->width = width;
  check->height = height;
  if (!size_allowed(static_cast<std::uint64_t>(std::max(width, 0)),
                    static_cast<std::uint64_t>(std::max(height, 0)))) {
    check->too_large = true;
    // Decode a token image instead of allocating the huge one.
    gdk_pixbuf_loader_set_size(loader, 1, 1);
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
  if (!size_allowed(static_cast<std::uint64_t>(std::min(*width, 1e9)),
                    static_cast<std::uint64_t>(std::min(*height, 1e9))))
    return invoke.respond(std::unexpected(nlohmann::json(
        too_large_text(static_cast<std::uint64_t>(*width), static_cast<std::uint64_t>(*height)))));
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

std::expected<shell::RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxImageBytes)
    return std::unexpected("image data is larger than " + std::to_string(kMaxImageBytes) + " bytes");
  static constexpr std::array<std::uint8_t, 8> kPng{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const char* type = nullptr;
  if (bytes.size() >= kPng.size() && std::equal(kPng.begin(), kPng.end(), bytes.begin()))
    type = "png";
  else if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff)
    type = "jpeg";
  // Only the two formats pages are promised: no other loader sees page data.
  if (!type) return std::unexpected("unsupported image format: expected PNG or JPEG data");

  GError* error = nullptr;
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
  if (check.too_large) {
    g_clear_error(&error);
    return std::unexpected(too_large_text(static_cast<std::uint64_t>(std::max(check.width, 0)),
                                          static_cast<std::uint64_t>(std::max(check.height, 0))));
  }
  if (!written) {
    std::string text = error ? error->message : "invalid data";
    g_clear_error(&error);
    return std::unexpected("invalid " + std::string(type) + " image: " + text);
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!decoded) return std::unexpected("invalid " + std::string(type) + " image: no pixels");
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
