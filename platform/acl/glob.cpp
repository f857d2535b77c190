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
  return match_components(0, parts, 0);
}

bool Glob::match_components(std::size_t pattern_at, const std::vector<std::string_view>& parts,
                            std::size_t part_at) const {
  if (pattern_at == components_.size()) return part_at == parts.size();
  const std::string& component = components_[pattern_at];
  if (component == "**") {
    const bool last = pattern_at + 1 == components_.size();
    // Try consuming zero, one, two... components; a trailing "**" must take at least one.
    for (std::size_t taken = last ? 1 : 0; part_at + taken <= parts.size(); ++taken) {
      if (taken > 0) {
        const std::string_view consumed = parts[part_at + taken - 1];
        if (options_.literal_leading_dot && consumed.starts_with('.')) return false;
      }
      if (match_components(pattern_at + 1, parts, part_at + taken)) return true;
    }
    return false;
  }
  if (part_at == parts.size()) return false;
  const std::string part(parts[part_at]);
  const int flags = options_.literal_leading_dot ? FNM_PERIOD : 0;
  if (fnmatch(component.c_str(), part.c_str(), flags) != 0) return false;
  return match_components(pattern_at + 1, parts, part_at + 1);
}

}  // namespace velkora::acl
