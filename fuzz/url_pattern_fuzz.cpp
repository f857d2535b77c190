// URL patterns: a constructor string and a URL to match, split at a 0xFF byte. A compiled
// pattern's own component texts compile again to the same texts; test() and exec() agree; a
// match is only ever reported for a URL the parser accepts.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/acl/url_pattern.hpp"

namespace {

using namespace velkora::acl;

void check_pattern(const UrlPattern& pattern, std::string_view url) {
  UrlPatternInit texts;
  for (std::size_t i = 0; i < kUrlComponentCount; ++i) {
    texts[static_cast<UrlComponent>(i)] = pattern.pattern(static_cast<UrlComponent>(i));
  }
  // A dictionary drops one ":" after the protocol and one "?" or "#" before the search or hash.
  *texts.protocol += ':';
  texts.search->insert(0, "?");
  texts.hash->insert(0, "#");
  const auto again = UrlPattern::create(texts);
  VELKORA_FUZZ_REQUIRE(again.has_value(), "own pattern texts do not compile: %s", again.error().c_str());
  for (std::size_t i = 0; i < kUrlComponentCount; ++i) {
    const auto c = static_cast<UrlComponent>(i);
    VELKORA_FUZZ_REQUIRE(again->pattern(c) == pattern.pattern(c), "component %zu: \"%s\" became \"%s\"", i,
                         pattern.pattern(c).c_str(), again->pattern(c).c_str());
  }
  const bool matched = pattern.test(url);
  VELKORA_FUZZ_REQUIRE(matched == pattern.exec(url).has_value(), "test and exec disagree");
  if (matched) VELKORA_FUZZ_REQUIRE(parse_url(url).has_value(), "matched a URL the parser rejects");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [text, url] = velkora::fuzz::split_fields(velkora::fuzz::as_text(data, size));
  if (auto pattern = UrlPattern::create(text, "http://base.example/dir/page")) check_pattern(*pattern, url);
  if (auto pattern = UrlPattern::create(text, std::nullopt, {.ignore_case = true}))
    check_pattern(*pattern, url);
  if (auto pattern = compile_remote_pattern(text)) check_pattern(*pattern, url);
  return 0;
}
