#include "platform/acl/glob.hpp"

#include <fnmatch.h>

#include <algorithm>

namespace velkora::acl {

namespace {

// fnmatch's own case folding follows the process locale (which a GUI toolkit sets), so fold
// ASCII letters ourselves and leave every other byte alone.
std::string fold_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

std::vector<std::string_view> split_at_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

Glob::Glob(std::string pattern, GlobOptions options)
    : pattern_(std::move(pattern)),
      options_(options),
      folded_(options.case_sensitive ? pattern_ : fold_ascii(pattern_)),
      literal_(folded_.find_first_of("*?[\\") == std::string::npos) {
  if (options_.literal_separator && !literal_) {
    for (std::string_view part : split_at_slash(folded_)) components_.emplace_back(part);
  }
}

bool Glob::matches(std::string_view text) const {
  // fnmatch compares C strings: an embedded NUL would cut the subject short.
  if (text.find('\0') != std::string_view::npos) return false;
  if (literal_ && options_.case_sensitive) return text == folded_;
  const std::string subject = options_.case_sensitive ? std::string(text) : fold_ascii(text);
  if (literal_) return subject == folded_;
  if (!options_.literal_separator) {
    const int flags = options_.literal_leading_dot ? FNM_PERIOD : 0;
    return fnmatch(folded_.c_str(), subject.c_str(), flags) == 0;
  }
  const auto parts = split_at_slash(subject);
  return match_components(parts);
}

bool Glob::match_components(const std::vector<std::string_view>& parts) const {
  // Dynamic programming over (pattern component, subject component), from the ends backwards:
  // `next[j]` tells whether the components after the current one match parts j.., `here[j]`
  // whether the current one onwards does. Each pair is decided once, so "**" costs
  // components x parts steps however many of them a pattern holds.
  const std::size_t n = parts.size();
  const int flags = options_.literal_leading_dot ? FNM_PERIOD : 0;
  std::vector<char> next(n + 1, 0), here(n + 1, 0);
  next[n] = 1;
  std::string part;
  for (std::size_t i = components_.size(); i-- > 0;) {
    const std::string& component = components_[i];
    here.assign(n + 1, 0);
    if (component == "**") {
      // Zero or more whole components, at least one when it ends the pattern; none may begin
      // with a "." under literal_leading_dot.
      const bool last = i + 1 == components_.size();
      for (std::size_t j = n + 1; j-- > 0;) {
        bool ok = !last && next[j];
        if (!ok && j < n && !(options_.literal_leading_dot && parts[j].starts_with('.'))) {
          ok = here[j + 1] || (last && next[j + 1]);
        }
        here[j] = ok;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        if (!next[j + 1]) continue;
        part.assign(parts[j]);
        here[j] = fnmatch(component.c_str(), part.c_str(), flags) == 0;
      }
    }
    std::swap(here, next);
  }
  return next[0];
}

}  // namespace velkora::acl
