#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace velkora::util {

// Fills `out` from the system's cryptographic random source. Without one nothing sound can
// be made: failing is fatal, with `purpose` in the message.
void fill_random(std::span<std::uint8_t> out, std::string_view purpose);

}  // namespace velkora::util
