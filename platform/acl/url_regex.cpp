#include "platform/acl/url_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velkora::acl {

struct UrlRegex::Code {
  pcre2_code* code = nullptr;
  std::uint32_t groups = 0;
  ~Code() { pcre2_code_free(code); }
};

namespace {

// One match block per thread, grown on demand, so a match allocates nothing.
pcre2_match_data* thread_match_data(std::uint32_t pairs) {
  struct Holder {
    pcre2_match_data* data = nullptr;
    std::uint32_t pairs = 0;
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  if (holder.data == nullptr || holder.pairs < pairs) {
    pcre2_match_data_free(holder.data);
    holder.pairs = std::max<std::uint32_t>(pairs, 16);
    holder.data = pcre2_match_data_create(holder.pairs, nullptr);
  }
  return holder.data;
}

// Rewrites the class-set syntax of ECMAScript's "v" mode (nested classes, "--" subtraction,
// "&&" intersection), which the engine lacks, into lookaheads around one-character matchers.
// Nesting is bounded: each level is a stack frame, and each character is copied once per
// enclosing level, so the bound keeps both the stack and the work linear in the source.
class ClassSetTranslator {
 public:
  static constexpr std::size_t kMaxDepth = 32;

 public:
  explicit ClassSetTranslator(std::string_view source) : s_(source) {}

  std::expected<std::string, std::string> run() {
    std::string out;
    out.reserve(s_.size());
    while (i_ < s_.size()) {
      if (s_[i_] == '\\') {
        out += escape();
      } else if (s_[i_] == '[') {
        auto cls = klass();
        if (!cls) return cls;
        out += *cls;
      } else {
        out += s_[i_++];
      }
    }
    return out;
  }

 private:
  // One escape sequence, copied whole: "\p{...}", "\u{...}", "\uXXXX", "\xHH", "\cX" or "\c".
  std::string escape() {
    std::size_t start = i_++;
    if (i_ >= s_.size()) return std::string(s_.substr(start));
    char c = s_[i_++];
    if ((c == 'p' || c == 'P' || c == 'u') && i_ < s_.size() && s_[i_] == '{') {
      auto close = s_.find('}', i_);
      i_ = close == std::string_view::npos ? s_.size() : close + 1;
    } else if (c == 'u') {
      i_ = std::min(s_.size(), i_ + 4);
    } else if (c == 'x') {
      i_ = std::min(s_.size(), i_ + 2);
    } else if (c == 'c') {
      i_ = std::min(s_.size(), i_ + 1);
    }
    return std::string(s_.substr(start, i_ - start));
  }

  // A class starting at '['; the result matches exactly one character.
  std::expected<std::string, std::string> klass() {
    if (depth_ == kMaxDepth) {
      return std::unexpected("character classes nested more than " + std::to_string(kMaxDepth) + " deep");
    }
    ++depth_;
    auto result = klass_body();
    --depth_;
    return result;
  }

  std::expected<std::string, std::string> klass_body() {
    ++i_;
    bool negated = false;
    if (i_ < s_.size() && s_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::string items;                  // plain members, in class syntax
    std::vector<std::string> nested;    // members that are classes themselves
    std::vector<std::string> operands;  // of "--" or "&&"
    char op = 0;
    auto flush_union = [&]() {
      std::string m;
      if (nested.empty()) {
        m = "[" + items + "]";
      } else {
        m = "(?:";
        if (!items.empty()) m += "[" + items + "]|";
        for (std::size_t k = 0; k < nested.size(); ++k) m += (k ? "|" : "") + nested[k];
        m += ")";
      }
      items.clear();
      nested.clear();
      return m;
    };
    for (;;) {
      if (i_ >= s_.size()) return std::unexpected("unterminated character class");
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      if ((c == '-' || c == '&') && i_ + 1 < s_.size() && s_[i_ + 1] == c) {
        if (op != 0 && op != c) return std::unexpected("mixed class set operators");
        op = c;
        i_ += 2;
        operands.push_back(flush_union());
        continue;
      }
      if (c == '[') {
        auto inner = klass();
        if (!inner) return inner;
        nested.push_back(*inner);
      } else if (c == '\\') {
        items += escape();
      } else {
        items += c;
        ++i_;
      }
    }
    std::string matcher;
    if (op == 0) {
      if (nested.empty()) return std::string(negated ? "[^" : "[") + items + "]";
      matcher = flush_union();
    } else {
      operands.push_back(flush_union());
      matcher = "(?:";
      for (std::size_t k = 1; k < operands.size(); ++k)
        matcher += (op == '-' ? "(?!" : "(?=") + operands[k] + ")";
      matcher += operands[0] + ")";
    }
    return negated ? "(?:(?!" + matcher + ")[\\s\\S])" : matcher;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<UrlRegex, std::string> UrlRegex::compile(std::string_view source, bool ignore_case) {
  // DOLLAR_ENDONLY: "$" must not accept a trailing newline as the end of the subject.
  // ALLOW_EMPTY_CLASS: "[^]" is any character, as in the patterns' own regular expressions.
  std::uint32_t options =
      PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF | PCRE2_ALLOW_EMPTY_CLASS;
  if (ignore_case) options |= PCRE2_CASELESS;
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) return std::unexpected("out of memory compiling a regular expression");
  pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  auto translated = ClassSetTranslator(source).run();
  if (!translated) {
    pcre2_compile_context_free(context);
    return std::unexpected("invalid regular expression \"" + std::string(source) +
                           "\": " + translated.error());
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated->data()), translated->size(),
                                   options, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected("invalid regular expression \"" + std::string(source) +
                           "\": " + reinterpret_cast<const char*>(message));
  }
  // JIT is an optimisation only: without it the interpreter runs the same code.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto holder = std::make_shared<Code>();
  holder->code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &holder->groups);
  UrlRegex regex;
  regex.code_ = std::move(holder);
  return regex;
}

bool UrlRegex::matches(std::string_view subject) const {
  pcre2_match_data* data = thread_match_data(1);
  return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                     nullptr) >= 0;
}

std::optional<std::vector<std::optional<std::string>>> UrlRegex::exec(std::string_view subject) const {
  pcre2_match_data* data = thread_match_data(code_->groups + 1);
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data,
                       nullptr);
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::vector<std::optional<std::string>> groups;
  groups.reserve(code_->groups);
  for (std::uint32_t i = 1; i <= code_->groups; ++i) {
    if (static_cast<int>(i) >= rc || ovector[2 * i] == PCRE2_UNSET) {
      groups.emplace_back(std::nullopt);
    } else {
      groups.emplace_back(std::string(subject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i])));
    }
  }
  return groups;
}

}  // namespace velkora::acl
