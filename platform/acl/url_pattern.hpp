#pragma once
// URL patterns in the syntax of the WHATWG URL Pattern standard.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/acl/url_regex.hpp"
#include "platform/util/whatwg_url.hpp"

namespace velkora::acl {

// Patterns canonicalise and match with the shared URL parser.
using util::canonicalize_hash;
using util::canonicalize_hostname;
using util::canonicalize_ipv6_hostname;
using util::canonicalize_opaque_pathname;
using util::canonicalize_password;
using util::canonicalize_pathname;
using util::canonicalize_port;
using util::canonicalize_protocol;
using util::canonicalize_search;
using util::canonicalize_username;
using util::default_port;
using util::is_special_scheme;
using util::parse_url;
using util::WhatwgUrl;

// The eight URL components, in the order patterns list them.
enum class UrlComponent { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash };
inline constexpr std::size_t kUrlComponentCount = 8;

// A pattern or URL given component by component; an absent member is "not given".
struct UrlPatternInit {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash;
  std::optional<std::string> base_url;

  std::optional<std::string>& operator[](UrlComponent c);
  const std::optional<std::string>& operator[](UrlComponent c) const;
};

struct UrlPatternOptions {
  bool ignore_case = false;
};

struct UrlPatternComponentResult {
  std::string input;
  // Group name and the captured text (nullopt for an optional group that took no part).
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  std::array<UrlPatternComponentResult, kUrlComponentCount> components;
  const UrlPatternComponentResult& operator[](UrlComponent c) const {
    return components[static_cast<std::size_t>(c)];
  }
};

// A default-constructed pattern matches no URL (every component accepts only the empty text).
class UrlPattern {
 public:
  // From a constructor string such as "https://*.example.com/:path*", relative to base_url when
  // given (a pattern string without a protocol needs one).
  static std::expected<UrlPattern, std::string> create(std::string_view input,
                                                       std::optional<std::string_view> base_url = {},
                                                       UrlPatternOptions options = {});
  static std::expected<UrlPattern, std::string> create(const UrlPatternInit& init,
                                                       UrlPatternOptions options = {});

  // True when the URL (an absolute URL text) matches every component of the pattern.
  bool test(std::string_view url) const;
  bool test(const WhatwgUrl& url) const;

  // The per-component inputs and groups of a match; nullopt when the input does not match or is
  // not a URL (an init input takes its base URL from its own base_url member).
  std::optional<UrlPatternResult> exec(std::string_view url,
                                       std::optional<std::string_view> base_url = {}) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input) const;

  // The normalised pattern text of a component ("*" for a component that matches anything).
  const std::string& pattern(UrlComponent c) const {
    return components_[static_cast<std::size_t>(c)].pattern;
  }
  bool has_regexp_groups() const;

  // One compiled component. "*" and plain text are matched without the regular expression.
  struct Component {
    enum class Kind { Any, Exact, Regex };
    std::string pattern;
    std::vector<std::string> names;
    std::vector<bool> empty_is_unset;  // per group
    bool has_regexp_groups = false;
    Kind kind = Kind::Exact;
    std::string exact;  // Kind::Exact: the only input that matches
    std::optional<UrlRegex> regex;

    bool matches(std::string_view input) const;
    std::optional<UrlPatternComponentResult> exec(std::string_view input) const;
  };

 private:
  std::optional<UrlPatternResult> match(const std::array<std::string, kUrlComponentCount>& inputs) const;

  std::array<Component, kUrlComponentCount> components_;
};

// Compiles a constructor string with the permission set's wildcard defaults: an absent or
// empty search or hash becomes "*", and an absent, empty or "/" pathname becomes "*".
std::expected<UrlPattern, std::string> compile_remote_pattern(std::string_view text);

// Splits a constructor string into its component patterns (unescaped, uncanonicalised).
std::expected<UrlPatternInit, std::string> parse_constructor_string(std::string_view input);

}  // namespace velkora::acl
