#pragma once
// Page scripts are kept as .js files and embedded at build time; the few values the program
// puts into them go in here, each at a placeholder identifier (`__NAME__`) so the file stays
// valid JavaScript that tools can check.
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkora::util {

// `value` as a JavaScript literal: JSON, with text that is not valid UTF-8 turned into U+FFFD
// and U+2028/U+2029 escaped so that any JavaScript parser reads it as one literal.
std::string js_literal(const nlohmann::json& value);

struct ScriptValue {
  std::string_view placeholder;
  std::string text;

  // Outside or variable data: always goes in as a literal.
  static ScriptValue literal(std::string_view placeholder, const nlohmann::json& value) {
    return {placeholder, js_literal(value)};
  }
  // An expression the program itself wrote (never data from outside), put in as it is.
  static ScriptValue expression(std::string_view placeholder, std::string_view code) {
    return {placeholder, std::string(code)};
  }
};

// `script` with every whole-identifier occurrence of each placeholder replaced. What is put in
// is never searched again. A placeholder the script does not contain is a fault of the
// program: fatal.
std::string fill_script(std::string_view script, std::initializer_list<ScriptValue> values);

}  // namespace velkora::util
