#pragma once
// Pattern-string syntax of URL patterns: the tokenizer, the part-list parser and the two
// generators (the regular expression with its group names, and the normalised pattern text).
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::acl::url_syntax {

enum class TokenType {
  Open,
  Close,
  Regexp,
  Name,
  Char,
  EscapedChar,
  OtherModifier,
  Asterisk,
  End,
  InvalidChar
};

struct Token {
  TokenType type;
  std::size_t index;  // in code points
  std::string value;  // UTF-8
};

enum class TokenizePolicy { Strict, Lenient };

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

struct Part {
  PartType type = PartType::FixedText;
  std::string value;
  Modifier modifier = Modifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

struct Options {
  std::string delimiter;  // one code point or empty
  std::string prefix;     // one code point or empty
  bool ignore_case = false;
};

using EncodingCallback = std::function<std::expected<std::string, std::string>(std::string_view)>;

std::expected<std::u32string, std::string> to_utf32(std::string_view text);
std::string to_utf8(std::u32string_view text);

std::expected<std::vector<Token>, std::string> tokenize(std::u32string_view input, TokenizePolicy policy);

std::expected<std::vector<Part>, std::string> parse_pattern_string(std::string_view input,
                                                                   const Options& options,
                                                                   const EncodingCallback& encode);

struct GeneratedRegexp {
  std::string source;
  std::vector<std::string> names;
};
GeneratedRegexp generate_regexp(const std::vector<Part>& parts, const Options& options);
std::string generate_pattern_string(const std::vector<Part>& parts, const Options& options);

std::string escape_pattern_string(std::string_view text);
std::string escape_regexp_string(std::string_view text);

}  // namespace velkora::acl::url_syntax
