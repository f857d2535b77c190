// The WHATWG URL parser: a parsed URL's href parses again to the same href, absolute and
// relative to a base, and no host it accepts holds a code point a host may not.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/util/whatwg_url.hpp"

namespace {

using velkora::util::parse_url;
using velkora::util::WhatwgUrl;

void check_round_trip(const WhatwgUrl& url) {
  const std::string href = url.href();
  const auto again = parse_url(href);
  VELKORA_FUZZ_REQUIRE(again.has_value(), "href \"%s\" does not parse: %s", href.c_str(),
                       again ? "" : again.error().c_str());
  VELKORA_FUZZ_REQUIRE(again->href() == href, "href \"%s\" parses to \"%s\"", href.c_str(),
                       again->href().c_str());
  if (url.host && url.special()) {
    for (char c : *url.host) {
      const auto b = static_cast<unsigned char>(c);
      VELKORA_FUZZ_REQUIRE(b > 0x20 && b < 0x7f && c != '%', "host \"%s\"", url.host->c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const WhatwgUrl base = parse_url("http://user@h:8080/a/b?q#f").value();
  static const WhatwgUrl file_base = parse_url("file:///C:/dir/file").value();
  const auto text = velkora::fuzz::as_text(data, size);
  if (auto url = parse_url(text)) check_round_trip(*url);
  if (auto url = parse_url(text, &base)) check_round_trip(*url);
  if (auto url = parse_url(text, &file_base)) check_round_trip(*url);
  return 0;
}
