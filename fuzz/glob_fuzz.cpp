// Globs: the first byte picks the options, then a pattern and the text to match, split at a
// 0xFF byte. Any text matches a pattern that is the text with every special character escaped.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/acl/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkora::acl::Glob;
  using velkora::acl::GlobOptions;
  if (size == 0) return 0;
  const GlobOptions options{.case_sensitive = (data[0] & 1) == 0,
                            .literal_separator = (data[0] & 2) != 0,
                            .literal_leading_dot = (data[0] & 4) != 0};
  const auto [pattern, text] = velkora::fuzz::split_fields(velkora::fuzz::as_text(data + 1, size - 1));
  (void)Glob(std::string(pattern), options).matches(text);

  if (text.find('\0') != std::string_view::npos) return 0;
  std::string escaped;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  VELKORA_FUZZ_REQUIRE(Glob(escaped, options).matches(text), "escaped \"%s\" does not match itself",
                       escaped.c_str());
  return 0;
}
