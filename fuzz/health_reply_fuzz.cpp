// The readiness reply reader: a reply that carries the token's pattern byte for byte is always
// seen, whatever surrounds it.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "src/server/readiness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
  const auto reply = velkora::fuzz::as_text(data, size);
  const bool ready = velkora::server::reply_shows_ready(reply, kToken);
  const std::string pattern = "\"launch\":\"" + std::string(kToken) + "\"";
  if (reply.find(pattern) != std::string_view::npos) VELKORA_FUZZ_REQUIRE(ready, "pattern not seen");
  // A token the reply cannot carry is never seen.
  VELKORA_FUZZ_REQUIRE(!velkora::server::reply_shows_ready(reply, std::string(5000, 'f')), "oversized token");
  return 0;
}
