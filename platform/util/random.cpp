/*
 * Draws bytes from getrandom until the span is full and formats them as hex; any failure other
 * than an interrupted call ends the process.
 */
#include "platform/util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "platform/util/diag.hpp"
#include "platform/util/os_error.hpp"

namespace velkora::util {

void fill_random(std::span<std::uint8_t> out, std::string_view purpose) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("failed to draw " + std::string(purpose) + ": " + os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string random_hex(std::size_t bytes, std::string_view purpose) {
  std::string raw(bytes, '\0');
  fill_random(std::span(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()), purpose);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (const char c : raw) {
    const auto b = static_cast<std::uint8_t>(c);
    // High nibble first: byte 0xA7 becomes "a7".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

}  // namespace velkora::util
