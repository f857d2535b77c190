/*
 * UTF-8 helpers built on decode_one, which checks one sequence under the strict Unicode rules and
 * reports its code point. utf8_lossy, is_valid_utf8 and utf8_to_utf32 walk the input with it,
 * trim_unicode_whitespace uses it from both ends together with is_white_space, and utf32_to_utf8
 * encodes each code point by its magnitude.
 */
#include "platform/util/text.hpp"

#include <array>
#include <cstdint>

namespace velkora::util {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the sequence is ill-formed;
// `sub` receives the length of its maximal well-formed prefix (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, std::size_t& sub, char32_t* cp = nullptr) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  sub = 1;
  if (b0 < 0x80) {
    if (cp) *cp = b0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // C0 and C1 are not accepted as lead bytes because they could only encode values below 0x80 in
  // two bytes, an overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    // The second byte's range is narrowed for four lead bytes: E0 needs A0 or more (no overlong
    // three-byte forms), ED at most 9F (no surrogates D800-DFFF), F0 at least 90 (no overlong
    // four-byte forms), F4 at most 8F (nothing above U+10FFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the text is ill-formed; sub still covers the valid bytes
    // before the cut.
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return 0;
    // Only the second byte has a narrowed range; later bytes take the usual 80-BF.
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
    // sub grows with each accepted continuation byte, so for E2 82 41 it is 2: the replacement
    // covers E2 82 and decoding resumes at 41.
    sub = k + 1;
  }
  if (cp) *cp = value;
  return len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t sub;
    const std::size_t len = decode_one(bytes, i, sub);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // One U+FFFD per maximal ill-formed prefix rather than one per byte.
      i += sub;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t sub;
    const std::size_t len = decode_one(bytes, i, sub);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::optional<std::u32string> utf8_to_utf32(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t sub;
    char32_t cp = 0;
    const std::size_t len = decode_one(bytes, i, sub, &cp);
    if (!len) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf32_to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: decode forwards.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t sub;
    char32_t cp = 0;
    const std::size_t len = decode_one(text, begin, sub, &cp);
    if (!len || !is_white_space(cp)) break;
    begin += len;
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  std::size_t end = text.size();
  while (end > begin) {
    // From end - 1, the inner loop steps back over continuation bytes (10xxxxxx, tested with mask
    // 0xC0) to where the last character starts, never past begin.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t sub;
    char32_t cp = 0;
    const std::size_t len = decode_one(text, start, sub, &cp);
    // The decoded sequence must reach exactly to end; otherwise those bytes are not one whole
    // character and trimming stops there.
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velkora::util
