#pragma once
// What every fuzz target shares: the input as text, splitting it into fields, and a property
// check that stops the run with the input saved when a property fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace velkora::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first 0xFF byte and the text after it (empty when there is none). That
// byte never occurs in UTF-8, so both fields can hold any valid text, line breaks included.
inline std::pair<std::string_view, std::string_view> split_fields(std::string_view text) {
  const auto separator = text.find('\xff');
  if (separator == std::string_view::npos) return {text, {}};
  return {text.substr(0, separator), text.substr(separator + 1)};
}

// A failed property aborts, which libFuzzer reports as a crash and saves as a reproducer.
#define VELKORA_FUZZ_REQUIRE(condition, ...)                     \
  do {                                                           \
    if (!(condition)) {                                          \
      std::fprintf(stderr, "property failed: %s\n", #condition); \
      std::fprintf(stderr, __VA_ARGS__);                         \
      std::fprintf(stderr, "\n");                                \
      std::abort();                                              \
    }                                                            \
  } while (false)

}  // namespace velkora::fuzz
