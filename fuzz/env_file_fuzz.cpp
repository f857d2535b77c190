// The server's environment file: any valid text parses; names and values come trimmed, on one
// line, a name never holds "=", and a name is empty only for a line that starts with "=".
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/util/text.hpp"
#include "src/server/environment.hpp"

namespace {

bool has_line_starting_with_equals(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (velkora::util::trim_unicode_whitespace(text.substr(start, end - start)).starts_with('=')) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkora::util::trim_unicode_whitespace;
  const auto text = velkora::fuzz::as_text(data, size);
  // The file is read only when it is valid UTF-8 as a whole.
  if (!velkora::util::is_valid_utf8(text)) return 0;
  for (const auto& [name, value] : velkora::server::parse_env_file(text)) {
    VELKORA_FUZZ_REQUIRE(name.find('=') == std::string::npos, "name \"%s\"", name.c_str());
    VELKORA_FUZZ_REQUIRE(name.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                         "entry spans lines");
    VELKORA_FUZZ_REQUIRE(trim_unicode_whitespace(name) == name && trim_unicode_whitespace(value) == value,
                         "untrimmed entry \"%s\"", name.c_str());
    if (name.empty()) VELKORA_FUZZ_REQUIRE(has_line_starting_with_equals(text), "empty name from nowhere");
  }
  return 0;
}
