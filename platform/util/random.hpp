#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velkora::util {

// Fills `out` from the system's cryptographic random source. Without one nothing sound can
// be made: failing is fatal, with `purpose` in the message.
void fill_random(std::span<std::uint8_t> out, std::string_view purpose);

// `bytes` random bytes as lower-case hexadecimal (twice as many characters).
std::string random_hex(std::size_t bytes, std::string_view purpose);

}  // namespace velkora::util
