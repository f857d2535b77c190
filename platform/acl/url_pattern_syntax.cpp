/*
 * Turns URL-pattern text into a list of parts, and turns a part list back into a regular
 * expression or into normalised pattern text. parse_pattern_string decodes the UTF-8 input to code
 * points, the Tokenizer splits those into tokens, and the PatternParser groups the tokens into
 * Parts. While grouping, the parser passes fixed text, prefixes and suffixes through the caller's
 * encoding callback. generate_regexp builds an anchored expression with one capturing group per
 * non-fixed part, plus the names of those groups in the same order. generate_pattern_string writes
 * the parts back as pattern text, adding braces or escapes where the text would otherwise read
 * back differently.
 */
#include "platform/acl/url_pattern_syntax.hpp"

#include <algorithm>
#include <optional>

#include "platform/acl/url_regex.hpp"
#include "platform/util/text.hpp"

namespace velkora::acl::url_syntax {
namespace {

bool is_ascii(char32_t c) {
  return c < 0x80;
}

// Identifier classes of JavaScript names, checked with the regular-expression engine's Unicode
// tables so that they follow the same Unicode version as matching does.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c == U'$' || c == U'_') return true;
  if (c < 0x80) {
    bool alpha = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    return first ? alpha : alpha || (c >= U'0' && c <= U'9');
  }
  // The code points 0x200c and 0x200d are accepted only after the first position of a name.
  if (!first && (c == 0x200c || c == 0x200d)) return true;
  // The two expressions are compiled once on first use. If compiling fails, regex is empty and
  // every non-ASCII code point past this point is rejected.
  static const auto start = UrlRegex::compile("^\\p{ID_Start}$", false);
  static const auto part = UrlRegex::compile("^\\p{ID_Continue}$", false);
  const auto& regex = first ? start : part;
  // The single code point is turned into UTF-8 and matched against an expression anchored at both
  // ends, so it must form the whole subject.
  return regex && regex->matches(to_utf8(std::u32string_view(&c, 1)));
}

std::string modifier_text(Modifier m) {
  switch (m) {
    case Modifier::Optional:
      return "?";
    case Modifier::ZeroOrMore:
      return "*";
    case Modifier::OneOrMore:
      return "+";
    case Modifier::None:
      break;
  }
  return "";
}

constexpr std::string_view kFullWildcard = ".*";

// For delimiter "/" this gives "[^\/]+?", because escape_regexp_string escapes '/'. An empty
// delimiter gives "[^]+?".
std::string segment_wildcard(const Options& options) {
  return "[^" + escape_regexp_string(options.delimiter) + "]+?";
}

class Tokenizer {
 public:
  Tokenizer(std::u32string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

  // Each branch ends in add, which moves index_ past the token. Under the lenient policy a failed
  // construct becomes an InvalidChar token for its first code point only, and scanning goes on
  // from the next one.
  std::expected<std::vector<Token>, std::string> run() {
    while (index_ < input_.size()) {
      const char32_t c = input_[index_];
      std::optional<std::string> error;
      if (c == U'*') {
        add(TokenType::Asterisk, index_ + 1, index_, 1);
      } else if (c == U'+' || c == U'?') {
        add(TokenType::OtherModifier, index_ + 1, index_, 1);
      } else if (c == U'\\') {
        if (index_ == input_.size() - 1) {
          error = "pattern ends with a lone backslash";
        } else {
          // The token's value is only the escaped code point, and both code points are consumed.
          add(TokenType::EscapedChar, index_ + 2, index_ + 1, 1);
        }
      } else if (c == U'{') {
        add(TokenType::Open, index_ + 1, index_, 1);
      } else if (c == U'}') {
        add(TokenType::Close, index_ + 1, index_, 1);
      } else if (c == U':') {
        std::size_t pos = index_ + 1;
        while (pos < input_.size() && is_valid_name_code_point(input_[pos], pos == index_ + 1)) ++pos;
        if (pos == index_ + 1) {
          error = "':' without a group name";
        } else {
          // The value leaves out the colon: ":id/" yields Name "id" and scanning resumes at "/".
          add(TokenType::Name, pos, index_ + 1, pos - index_ - 1);
        }
      } else if (c == U'(') {
        error = regexp();
      } else {
        add(TokenType::Char, index_ + 1, index_, 1);
      }
      if (error) {
        if (policy_ == TokenizePolicy::Strict) {
          return std::unexpected(*error + " at position " + std::to_string(index_));
        }
        add(TokenType::InvalidChar, index_ + 1, index_, 1);
      }
    }
    tokens_.push_back(Token{TokenType::End, index_, ""});
    return std::move(tokens_);
  }

 private:
  // Finds the ')' that closes the group opened at index_. It returns an error message, or adds a
  // Regexp token whose value leaves out both parentheses. In the lenient case it does not move
  // index_ on failure.
  std::optional<std::string> regexp() {
    std::size_t depth = 1;
    std::size_t pos = index_ + 1;
    while (pos < input_.size()) {
      const char32_t c = input_[pos];
      if (!is_ascii(c)) return "non-ASCII character in a regular expression group";
      if (pos == index_ + 1 && c == U'?') return "a regular expression group may not start with '?'";
      if (c == U'\\') {
        if (pos == input_.size() - 1) return "regular expression group ends with a backslash";
        if (!is_ascii(input_[pos + 1])) return "non-ASCII character in a regular expression group";
        // An escaped parenthesis is skipped together with its backslash, so it never changes
        // depth.
        pos += 2;
        continue;
      }
      if (c == U')') {
        if (--depth == 0) {
          ++pos;
          break;
        }
      } else if (c == U'(') {
        ++depth;
        // A nested group must begin with "(?", which makes any group inside a regular expression
        // group non-capturing.
        if (pos == input_.size() - 1) return "unterminated regular expression group";
        if (input_[pos + 1] != U'?')
          return "capturing groups are not allowed inside a regular expression group";
      }
      ++pos;
    }
    if (depth != 0) return "unterminated regular expression group";
    // For "(\d+)" at index 0, the loop stops with pos at 5, so length is 5 - 0 - 2 = 3 and the
    // value is "\d+".
    const std::size_t length = pos - index_ - 2;
    // "()" reaches this point with length 0.
    if (length == 0) return "empty regular expression group";
    add(TokenType::Regexp, pos, index_ + 1, length);
    return std::nullopt;
  }

  void add(TokenType type, std::size_t next, std::size_t value_pos, std::size_t value_len) {
    // The token's index is the code point position where the token starts, not where its value
    // starts.
    tokens_.push_back(Token{type, index_, to_utf8(input_.substr(value_pos, value_len))});
    index_ = next;
  }

  std::u32string_view input_;
  TokenizePolicy policy_;
  std::size_t index_ = 0;
  std::vector<Token> tokens_;
};

class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const Options& options, const EncodingCallback& encode)
      : tokens_(std::move(tokens)),
        options_(options),
        encode_(encode),
        segment_wildcard_(segment_wildcard(options)) {}

  // Each iteration consumes one construct: a name, regexp or wildcard with an optional
  // one-character prefix, plain text, a braced group, or the End token.
  std::expected<std::vector<Part>, std::string> run() {
    while (index_ < tokens_.size()) {
      const Token* char_token = try_consume(TokenType::Char);
      const Token* name_token = try_consume(TokenType::Name);
      const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_or_wildcard) {
        std::string prefix = char_token ? char_token->value : "";
        // Only a character equal to options.prefix becomes the part's prefix. With prefix "/",
        // "/:id" keeps "/" on the part, while "-:id" sends "-" to the fixed text before the part.
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        // Pending text is flushed first so that it comes before the new part in parts_.
        if (auto r = flush_pending(); !r) return std::unexpected(r.error());
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, name_token, regexp_or_wildcard, "", modifier); !r) {
          return std::unexpected(r.error());
        }
        continue;
      }
      const Token* fixed = char_token ? char_token : try_consume(TokenType::EscapedChar);
      if (fixed) {
        pending_ += fixed->value;
        continue;
      }
      // A braced group holds optional leading text, an optional name, regexp or wildcard, and
      // optional trailing text, and it must end with '}'.
      if (try_consume(TokenType::Open)) {
        std::string prefix = consume_text();
        const Token* name = try_consume(TokenType::Name);
        const Token* regexp_or_wild = try_consume_regexp_or_wildcard(name);
        std::string suffix = consume_text();
        if (!try_consume(TokenType::Close)) return std::unexpected(unexpected_token("'}'"));
        const Token* modifier = try_consume_modifier();
        if (auto r = add_part(prefix, name, regexp_or_wild, suffix, modifier); !r)
          return std::unexpected(r.error());
        continue;
      }
      // Anything left here, such as a '}' without an opening brace or a modifier with nothing
      // before it, fails unless it is End. Consuming End leaves index_ at the token count and ends
      // the loop.
      if (auto r = flush_pending(); !r) return std::unexpected(r.error());
      if (!try_consume(TokenType::End)) return std::unexpected(unexpected_token("the end"));
    }
    return std::move(parts_);
  }

 private:
  std::string unexpected_token(const char* wanted) const {
    // The index is clamped so that the message can always name a token.
    const Token& t = tokens_[std::min(index_, tokens_.size() - 1)];
    return std::string("expected ") + wanted + " at position " + std::to_string(t.index) +
           (t.value.empty() ? std::string{} : " but found \"" + t.value + "\"");
  }

  const Token* try_consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }

  const Token* try_consume_modifier() {
    const Token* t = try_consume(TokenType::OtherModifier);
    return t ? t : try_consume(TokenType::Asterisk);
  }

  // An Asterisk counts as a wildcard only when no name came before it. After ":id" a '*' is
  // instead consumed later as the ZeroOrMore modifier.
  const Token* try_consume_regexp_or_wildcard(const Token* name) {
    const Token* t = try_consume(TokenType::Regexp);
    if (!name && !t) t = try_consume(TokenType::Asterisk);
    return t;
  }

  std::string consume_text() {
    std::string out;
    for (;;) {
      const Token* t = try_consume(TokenType::Char);
      if (!t) t = try_consume(TokenType::EscapedChar);
      if (!t) return out;
      out += t->value;
    }
  }

  std::expected<void, std::string> flush_pending() {
    if (pending_.empty()) return {};
    // If encoding fails, pending_ keeps its text and the error goes up unchanged.
    auto encoded = encode_(pending_);
    if (!encoded) return std::unexpected(encoded.error());
    pending_.clear();
    parts_.push_back(Part{PartType::FixedText, std::move(*encoded), Modifier::None, "", "", ""});
    return {};
  }

  std::expected<void, std::string> add_part(const std::string& prefix, const Token* name_token,
                                            const Token* regexp_or_wildcard, const std::string& suffix,
                                            const Token* modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      // OtherModifier tokens carry "?" or "+", and Asterisk tokens carry "*".
      modifier = modifier_token->value == "?"   ? Modifier::Optional
                 : modifier_token->value == "*" ? Modifier::ZeroOrMore
                                                : Modifier::OneOrMore;
    }
    // "{abc}" without a modifier adds nothing of its own; its text joins the surrounding fixed
    // text.
    if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
      pending_ += prefix;
      return {};
    }
    // An empty group such as "{}?" adds nothing, so it does not split the fixed text around it:
    // that text is canonicalised as one piece, as its pattern string would be when read again.
    if (!name_token && !regexp_or_wildcard && prefix.empty()) return {};
    if (auto r = flush_pending(); !r) return r;
    // "{abc}?" becomes a FixedText part that carries the modifier.
    if (!name_token && !regexp_or_wildcard) {
      auto encoded = encode_(prefix);
      if (!encoded) return std::unexpected(encoded.error());
      parts_.push_back(Part{PartType::FixedText, std::move(*encoded), modifier, "", "", ""});
      return {};
    }
    std::string regexp_value;
    if (!regexp_or_wildcard) {
      regexp_value = segment_wildcard_;
    } else if (regexp_or_wildcard->type == TokenType::Asterisk) {
      regexp_value = kFullWildcard;
    } else {
      regexp_value = regexp_or_wildcard->value;
    }
    PartType type = PartType::Regexp;
    // A regexp spelled the same as the segment wildcard is stored as a SegmentWildcard. With
    // delimiter "/", ":id([^\/]+?)" therefore yields the same part as ":id".
    if (regexp_value == segment_wildcard_) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcard) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    std::string name;
    if (name_token) {
      name = name_token->value;
    } else {
      // Unnamed groups are numbered 0, 1, 2 and so on in order of appearance. Their names start
      // with a digit, which lets the generator tell them apart from given names.
      name = std::to_string(next_numeric_name_++);
    }
    for (const auto& part : parts_) {
      // FixedText parts have empty names, and every group name here is non-empty, so only groups
      // can clash.
      if (part.name == name) return std::unexpected("duplicate group name \"" + name + "\"");
    }
    auto encoded_prefix = encode_(prefix);
    if (!encoded_prefix) return std::unexpected(encoded_prefix.error());
    auto encoded_suffix = encode_(suffix);
    if (!encoded_suffix) return std::unexpected(encoded_suffix.error());
    parts_.push_back(Part{type, std::move(regexp_value), modifier, std::move(name),
                          std::move(*encoded_prefix), std::move(*encoded_suffix)});
    return {};
  }

  std::vector<Token> tokens_;
  // These are held by reference and must outlive run().
  const Options& options_;
  const EncodingCallback& encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  std::size_t index_ = 0;
  std::size_t next_numeric_name_ = 0;
};

char32_t first_code_point(std::string_view s) {
  auto u = to_utf32(s);
  // Returns 0 for empty or invalid UTF-8 as well as for a real zero.
  return u && !u->empty() ? u->front() : 0;
}
char32_t last_code_point(std::string_view s) {
  auto u = to_utf32(s);
  return u && !u->empty() ? u->back() : 0;
}

}  // namespace

std::expected<std::u32string, std::string> to_utf32(std::string_view s) {
  auto out = util::utf8_to_utf32(s);
  if (!out) return std::unexpected("pattern is not valid UTF-8");
  return std::move(*out);
}

std::string to_utf8(std::u32string_view s) {
  return util::utf32_to_utf8(s);
}

std::expected<std::vector<Token>, std::string> tokenize(std::u32string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).run();
}

std::expected<std::vector<Part>, std::string> parse_pattern_string(std::string_view input,
                                                                   const Options& options,
                                                                   const EncodingCallback& encode) {
  auto text = to_utf32(input);
  if (!text) return std::unexpected(text.error());
  auto tokens = tokenize(*text, TokenizePolicy::Strict);
  if (!tokens) return std::unexpected(tokens.error());
  return PatternParser(std::move(*tokens), options, encode).run();
}

std::string escape_pattern_string(std::string_view text) {
  std::string out;
  // The check works byte by byte. Multi-byte UTF-8 sequences contain no ASCII bytes, so only ASCII
  // syntax characters are ever escaped.
  for (char c : text) {
    if (c == '+' || c == '*' || c == '?' || c == ':' || c == '{' || c == '}' || c == '(' || c == ')' ||
        c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string escape_regexp_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '.':
      case '+':
      case '*':
      case '?':
      case '^':
      case '$':
      case '{':
      case '}':
      case '(':
      case ')':
      case '[':
      case ']':
      case '|':
      case '/':
      case '\\':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

// Fixed text uses only non-capturing groups, so the capture groups line up one to one with
// result.names.
GeneratedRegexp generate_regexp(const std::vector<Part>& parts, const Options& options) {
  GeneratedRegexp result;
  std::string& re = result.source;
  re = "^";
  for (const auto& part : parts) {
    const std::string modifier = modifier_text(part.modifier);
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        re += escape_regexp_string(part.value);
      } else {
        re += "(?:" + escape_regexp_string(part.value) + ")" + modifier;
      }
      continue;
    }
    result.names.push_back(part.name);
    std::string value = part.value;
    if (part.type == PartType::SegmentWildcard) {
      // Wildcard parts store an empty value, so their expression is rebuilt here from the options.
      value = segment_wildcard(options);
    } else if (part.type == PartType::FullWildcard) {
      value = kFullWildcard;
    }
    const bool simple = part.modifier == Modifier::None || part.modifier == Modifier::Optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (simple) {
        re += "(" + value + ")" + modifier;
      } else {
        // With "+", "(\d+)" becomes "((?:\d+)+)", so one group captures the whole repetition.
        re += "((?:" + value + ")" + modifier + ")";
      }
      continue;
    }
    const std::string prefix = escape_regexp_string(part.prefix);
    const std::string suffix = escape_regexp_string(part.suffix);
    if (simple) {
      re += "(?:" + prefix + "(" + value + ")" + suffix + ")" + modifier;
      continue;
    }
    // With prefix "/", a segment wildcard, no suffix and "+", this gives
    // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))". For "/a/b" the group captures "a/b".
    re += "(?:" + prefix + "((?:" + value + ")(?:" + suffix + prefix + "(?:" + value + "))*)" + suffix + ")";
    // ZeroOrMore reuses the OneOrMore form and makes the whole group optional.
    if (part.modifier == Modifier::ZeroOrMore) re += "?";
  }
  re += "$";
  return result;
}

std::string generate_pattern_string(const std::vector<Part>& all_parts, const Options& options) {
  // Fixed text that canonicalised to nothing matches only the empty text; written out it would
  // vanish and let its neighbours run together ("/*" "" "*?" read back as "/**?"), so it is left
  // out, and its neighbours are written as the neighbours they now are.
  std::vector<const Part*> parts;
  for (const Part& part : all_parts) {
    if (part.type != PartType::FixedText || !part.value.empty()) parts.push_back(&part);
  }
  std::string result;
  // This is 0 when options.prefix is empty, and the check at 452 then never applies.
  const char32_t option_prefix = first_code_point(options.prefix);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = *parts[i];
    const Part* previous = i > 0 ? parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? parts[i + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += escape_pattern_string(part.value);
      } else {
        result += "{" + escape_pattern_string(part.value) + "}" + modifier_text(part.modifier);
      }
      continue;
    }
    // Names that start with a digit came from the parser's counter and are written without
    // ":name".
    const bool custom_name = !(part.name[0] >= '0' && part.name[0] <= '9');
    bool needs_grouping = !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A named segment wildcard runs into what follows it. Followed by the text "x", ":id" would
    // read back as ":idx". Followed by an unnamed regexp, ":id(\d+)" would read back as a single
    // part. Braces keep the two apart.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText) {
        needs_grouping = is_valid_name_code_point(first_code_point(next->value), false);
      } else {
        needs_grouping = next->name[0] >= '0' && next->name[0] <= '9';
      }
    }
    // If fixed text ending in the prefix character came right before a part that has no prefix,
    // reading the text back would attach that character to the part, so braces are needed.
    if (!needs_grouping && part.prefix.empty() && previous && previous->type == PartType::FixedText &&
        !previous->value.empty() && last_code_point(previous->value) == option_prefix && option_prefix != 0) {
      needs_grouping = true;
    }
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += ":" + part.name;
    if (part.type == PartType::Regexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      result += "(" + segment_wildcard(options) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // A bare "*" written straight after an unbraced group with no modifier would read back as
      // that group's modifier, so that case uses "(.*)" instead.
      if (!custom_name && (!previous || previous->type == PartType::FixedText ||
                           previous->modifier != Modifier::None || needs_grouping || !part.prefix.empty())) {
        result += "*";
      } else {
        result += "(" + std::string(kFullWildcard) + ")";
      }
    }
    // A suffix that begins with a name character would extend the name, as in "{:idx}". Escaping
    // its first character keeps it as text, since escape_pattern_string does not escape letters.
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(first_code_point(part.suffix), false)) {
      result += "\\";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_text(part.modifier);
  }
  return result;
}

}  // namespace velkora::acl::url_syntax
