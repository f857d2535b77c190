// Image decoding of PNG and JPEG bytes, with the heap in use counted while it runs. An image
// whose header declares no allowed size is refused before anything large is allocated; an
// image that decodes has the size its header declares, within the caps; and no decode uses
// more memory than its declared size accounts for.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <span>

#include "fuzz/fuzz_support.hpp"
#include "platform/core/image.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::size_t> in_use{0};
std::atomic<std::size_t> peak{0};

void on_malloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  const std::size_t now = in_use += size;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void on_free(const volatile void* p) {
  // Frees of blocks from before the count began make it wrap; it only bounds the peak from above.
  if (counting && p) in_use -= std::min(in_use.load(), __sanitizer_get_allocated_size(p));
}

// What the loader, the decoder's own buffers (at most ten components of two-byte coefficients,
// rounded up to whole blocks) and the two RGBA copies may take for an image of this size.
std::size_t budget(std::uint64_t width, std::uint64_t height) {
  return static_cast<std::size_t>((width + 32) * (height + 32) * (3 + 4 + 4 + 10 * 2)) + (16u << 20);
}

constexpr std::size_t kRefusalBudget = 256u << 10;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkora::core;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto declared = image_size(bytes);
  in_use = 0;
  peak = 0;
  counting = true;
  const auto image = decode_image(bytes);
  counting = false;
  const std::size_t used = peak.load();

  const bool allowed = declared && declared->width >= 1 && declared->height >= 1 &&
                       declared->width <= kMaxImageSide && declared->height <= kMaxImageSide &&
                       std::uint64_t{declared->width} * declared->height <= kMaxImagePixels;
  if (!allowed) {
    VELKORA_FUZZ_REQUIRE(!image, "an image of no allowed size decoded");
    VELKORA_FUZZ_REQUIRE(used <= kRefusalBudget, "refusing took %zu bytes", used);
    return 0;
  }
  VELKORA_FUZZ_REQUIRE(used <= budget(declared->width, declared->height), "a %ux%u image took %zu bytes",
                       declared->width, declared->height, used);
  if (!image) return 0;
  VELKORA_FUZZ_REQUIRE(image->width == declared->width && image->height == declared->height,
                       "decoded %ux%u, declared %ux%u", image->width, image->height, declared->width,
                       declared->height);
  VELKORA_FUZZ_REQUIRE(image->rgba.size() == std::size_t{image->width} * image->height * 4,
                       "%zu bytes of RGBA", image->rgba.size());
  return 0;
}
