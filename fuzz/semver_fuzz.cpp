// Semantic versions: a parsed version's text parses to an equal version with the same text.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/util/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkora::util::Version;
  const auto text = velkora::fuzz::as_text(data, size);
  const auto version = Version::parse(text);
  if (!version) return 0;
  const std::string written = version->str();
  VELKORA_FUZZ_REQUIRE(written == text, "\"%s\" written back as \"%s\"", std::string(text).c_str(),
                       written.c_str());
  const auto again = Version::parse(written);
  VELKORA_FUZZ_REQUIRE(again && *again == *version && again->build == version->build, "\"%s\"",
                       written.c_str());
  VELKORA_FUZZ_REQUIRE((*version <=> *version) == 0, "not equal to itself");
  return 0;
}
