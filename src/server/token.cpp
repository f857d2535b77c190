/*
 * Builds the launch token by joining two random 16-digit hex halves, then wiping each half once it
 * is copied.
 */
#include "src/server/token.hpp"

#include "platform/util/random.hpp"
#include "src/server/wipe.hpp"

namespace velkora::server {

std::string random_hex64() {
  return util::random_hex(8, "the launch token");
}

std::string make_launch_token() {
  std::string first = random_hex64();
  std::string second = random_hex64();
  std::string token;
  // Reserving first keeps the appends from reallocating, so no freed buffer holds part of the
  // token.
  token.reserve(first.size() + second.size());
  token.append(first).append(second);
  wipe(first);
  wipe(second);
  return token;
}

}  // namespace velkora::server
