#pragma once
// Compiled regular expressions for URL-pattern components (PCRE2, UTF-8, anchored by the
// pattern itself). Copies share the compiled code; matching is safe from many threads.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::acl {

class UrlRegex {
 public:
  static std::expected<UrlRegex, std::string> compile(std::string_view source, bool ignore_case);

  bool matches(std::string_view subject) const;
  // Capture groups 1..n of a match (nullopt for a group that took no part), or nullopt when the
  // subject does not match.
  std::optional<std::vector<std::optional<std::string>>> exec(std::string_view subject) const;

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
};

}  // namespace velkora::acl
