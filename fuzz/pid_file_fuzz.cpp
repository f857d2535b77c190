// The left-over server's pid file: a number read back is the number written.
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "src/server/pid_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pid = velkora::server::parse_pid_file(velkora::fuzz::as_text(data, size));
  if (pid) {
    const std::string written = std::to_string(*pid);
    const auto again = velkora::server::parse_pid_file(written);
    VELKORA_FUZZ_REQUIRE(again && *again == *pid, "%s", written.c_str());
  }
  return 0;
}
