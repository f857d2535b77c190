#pragma once
// Shell-style wildcard patterns, compared case-sensitively; the pattern keeps its text.
#include <string>
#include <string_view>

namespace velkora::acl {

class Glob {
 public:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  const std::string& pattern() const { return pattern_; }
  bool matches(std::string_view text) const;

 private:
  std::string pattern_;
};

}  // namespace velkora::acl
