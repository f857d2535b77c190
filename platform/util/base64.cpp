/*
 * Decodes standard base64 (alphabet A–Z, a–z, 0–9, '+', '/') into bytes, with trailing '=' padding
 * optional or required as the caller asks; any malformed input yields nullopt, and an empty string
 * decodes to no bytes.
 */
#include "platform/util/base64.hpp"

#include <array>

namespace velkora::util {
namespace {

// Built at compile time; -1 marks every byte outside the alphabet, '=' and whitespace included.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, Base64Padding padding) {
  std::size_t pads = 0;
  // At most two '=' are stripped; any other '=' stays in data and fails the table lookup.
  if (text.ends_with("==")) {
    pads = 2;
  } else if (text.ends_with('=')) {
    pads = 1;
  }
  const std::string_view data = text.substr(0, text.size() - pads);
  // Characters left over after the last full group of four: 0, 2 (one byte) or 3 (two).
  const std::size_t rest = data.size() % 4;
  if (rest == 1) return std::nullopt;
  // "QQ==" keeps "QQ", rest 2 plus 2 pads makes 4, accepted; "QQ=" is rejected; unpadded "QQ"
  // passes unless padding is Required.
  if (pads > 0 ? rest == 0 || rest + pads != 4 : rest != 0 && padding == Base64Padding::Required)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : data) {
    const int v = kValues[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero: "QQ" is 010000 010000, giving byte 0x41 and leftover 0000,
  // accepted; "QR" leaves 0001, rejected.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace velkora::util
