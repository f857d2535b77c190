#pragma once
#include <string.h>

#include <string>

namespace velkora::server {

// Overwrites a copy of a secret before its memory goes back to the allocator; not optimised away.
inline void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
}

}  // namespace velkora::server
