/*
 * Fills page scripts: js_literal turns JSON into an embeddable literal, and fill_script copies the
 * script once from left to right, swapping whole-identifier placeholder matches for their text and
 * marking which values were used.
 */
#include "platform/util/script_template.hpp"

#include <vector>

#include "platform/util/diag.hpp"

namespace velkora::util {
namespace {

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

std::string js_literal(const nlohmann::json& value) {
  // Indent -1 gives compact output, ensure_ascii false keeps non-ASCII as UTF-8, and the replace
  // handler turns invalid UTF-8 into U+FFFD instead of throwing.
  std::string literal = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8; each is replaced by its six-character
  // escape, and the scan resumes after it.
  for (std::size_t at = 0; (at = literal.find("\xE2\x80", at)) != std::string::npos;) {
    if (at + 2 < literal.size() && (literal[at + 2] == '\xA8' || literal[at + 2] == '\xA9')) {
      literal.replace(at, 3, literal[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      at += 6;
    } else {
      at += 2;
    }
  }
  return literal;
}

std::string fill_script(std::string_view script, std::initializer_list<ScriptValue> values) {
  std::vector<bool> used(values.size(), false);
  std::string out;
  out.reserve(script.size());
  for (std::size_t at = 0; at < script.size();) {
    // A match must start and end at identifier boundaries, so __A__ does not match inside x__A__
    // or __A__B.
    const bool starts_word = at == 0 || !identifier_char(script[at - 1]);
    std::size_t index = 0;
    const ScriptValue* match = nullptr;
    for (const ScriptValue& value : values) {
      const std::size_t end = at + value.placeholder.size();
      if (starts_word && !value.placeholder.empty() && script.substr(at).starts_with(value.placeholder) &&
          (end == script.size() || !identifier_char(script[end]))) {
        match = &value;
        break;
      }
      ++index;
    }
    if (!match) {
      out.push_back(script[at++]);
      continue;
    }
    out += match->text;
    used[index] = true;
    at += match->placeholder.size();
  }
  std::size_t index = 0;
  for (const ScriptValue& value : values) {
    if (!used[index++]) fatal("page script has no placeholder " + std::string(value.placeholder));
  }
  return out;
}

}  // namespace velkora::util
