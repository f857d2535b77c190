#pragma once
// Shell-style wildcard patterns ("*", "?", "[...]", backslash escapes) on top of fnmatch, with
// "**" for patterns over paths. Case-sensitive unless asked otherwise; the pattern keeps its text.
#include <string>
#include <string_view>
#include <vector>

namespace velkora::acl {

struct GlobOptions {
  // When false, ASCII letters match without regard to case (other bytes always compare exactly).
  bool case_sensitive = true;
  // When true, "*", "?" and brackets never match "/", and a "**" component matches any number of
  // whole components (at least one when it ends the pattern). When false, "/" is an ordinary
  // character and "**" is the same as "*".
  bool literal_separator = false;
  // When true, a "." that begins a name (the text, or a component with literal_separator) must be
  // matched by a literal "." in the pattern; "**" never crosses such a component.
  bool literal_leading_dot = false;
};

class Glob {
 public:
  explicit Glob(std::string pattern, GlobOptions options = {});

  const std::string& pattern() const { return pattern_; }
  const GlobOptions& options() const { return options_; }
  bool matches(std::string_view text) const;

 private:
  bool match_components(const std::vector<std::string_view>& parts) const;

  std::string pattern_;
  GlobOptions options_;
  std::string folded_;                   // the pattern as handed to fnmatch (lower-cased if caseless)
  bool literal_ = false;                 // no wildcard or escape: a plain comparison decides
  std::vector<std::string> components_;  // literal_separator only: the pattern split at "/"
};

}  // namespace velkora::acl
