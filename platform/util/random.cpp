#include "platform/util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "platform/util/diag.hpp"
#include "platform/util/os_error.hpp"

namespace velkora::util {

void fill_random(std::span<std::uint8_t> out, std::string_view purpose) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("failed to draw " + std::string(purpose) + ": " + os_error_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace velkora::util
