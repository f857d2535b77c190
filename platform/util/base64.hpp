#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velkora::util {

enum class Base64Padding {
  Required,  // the length is a multiple of four, with one or two "=" where the bytes run out
  Optional,  // the same, or without the "="s
};

// Standard base64 (A-Z a-z 0-9 + /): nothing around the text, no line breaks, unused bits of
// the last character zero. The empty text is no bytes. None for any other text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text,
                                                       Base64Padding padding = Base64Padding::Required);

}  // namespace velkora::util
