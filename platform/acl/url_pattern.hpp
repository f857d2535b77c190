#pragma once
// URL patterns in the syntax of the WHATWG URL Pattern standard.
#include <expected>
#include <string>
#include <string_view>

namespace velkora::acl {

class UrlPattern {
 public:
  // True when the URL (an absolute URL text) matches every component of the pattern.
  bool test(std::string_view url) const;

  // (Further members: parsing from constructor strings and init dictionaries, component
  // patterns, exec with groups — see url_pattern.cpp.)
};

// Compiles a constructor string with the permission set's wildcard defaults: an absent or
// empty search or hash becomes "*", and an absent, empty or "/" pathname becomes "*".
std::expected<UrlPattern, std::string> compile_remote_pattern(std::string_view text);

}  // namespace velkora::acl
