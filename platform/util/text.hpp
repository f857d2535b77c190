#pragma once
// Byte-string helpers shared by every layer: lossy UTF-8 decoding, Unicode whitespace
// trimming and strict UTF-8 validation.
#include <optional>
#include <string>
#include <string_view>

namespace velkora::util {

// Every ill-formed UTF-8 sequence becomes U+FFFD (maximal-subpart replacement, as the
// WHATWG decoder and most standard libraries do).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Strict conversions between UTF-8 and code points; nothing when `bytes` is not valid UTF-8.
std::optional<std::u32string> utf8_to_utf32(std::string_view bytes);
std::string utf32_to_utf8(std::u32string_view code_points);

// Trims characters with the Unicode White_Space property from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace velkora::util
