// UTF-8 helpers: validation, strict conversion, lossy decoding and trimming agree with each other.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkora::util;
  // Arbitrary bytes, possibly invalid UTF-8 or holding NULs.
  const auto bytes = velkora::fuzz::as_text(data, size);
  const bool valid = is_valid_utf8(bytes);
  const auto code_points = utf8_to_utf32(bytes);
  // The validator and the strict converter must accept exactly the same inputs.
  VELKORA_FUZZ_REQUIRE(valid == code_points.has_value(), "validation and conversion disagree");
  const std::string lossy = utf8_lossy(bytes);
  VELKORA_FUZZ_REQUIRE(is_valid_utf8(lossy), "lossy decoding is not valid UTF-8");
  if (valid) {
    VELKORA_FUZZ_REQUIRE(utf32_to_utf8(*code_points) == bytes, "conversion does not round-trip");
    // Valid input must pass through lossy decoding unchanged.
    VELKORA_FUZZ_REQUIRE(lossy == bytes, "lossy decoding changed valid text");
    for (char32_t c : *code_points)
      VELKORA_FUZZ_REQUIRE(c <= 0x10ffff && (c < 0xd800 || c > 0xdfff), "bad code point");
  }
  const std::string_view trimmed = trim_unicode_whitespace(bytes);
  // Trimming must return a view into the input, not a copy; an empty view is exempt because its
  // data pointer may point anywhere.
  VELKORA_FUZZ_REQUIRE(trimmed.empty() || (trimmed.data() >= bytes.data() &&
                                           trimmed.data() + trimmed.size() <= bytes.data() + bytes.size()),
                       "trimmed text is not inside the input");
  // Trimming valid text must cut only at character boundaries.
  if (valid) VELKORA_FUZZ_REQUIRE(is_valid_utf8(trimmed), "trimming split a character");
  return 0;
}
