#include "platform/acl/glob.hpp"

#include <fnmatch.h>

namespace velkora::acl {

bool Glob::matches(std::string_view text) const {
  const std::string subject(text);
  return fnmatch(pattern_.c_str(), subject.c_str(), 0) == 0;
}

}  // namespace velkora::acl
