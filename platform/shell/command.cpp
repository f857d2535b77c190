/*
 * Reads typed values out of a command's JSON arguments object and builds the error answers for
 * values it cannot use. Every reader looks the name up through value_of, so an absent key and an
 * explicit null look alike. Required readers then reject anything not of the asked type; optional
 * ones first turn null into nothing or the fallback. Errors are JSON strings wrapped in
 * std::unexpected by fail.
 */
#include "platform/shell/command.hpp"

namespace velkora::shell {
namespace {

// The argument's value; null for one that is absent.
const nlohmann::json& value_of(const nlohmann::json& args, std::string_view name) {
  // A function-local static null lets a reference be returned for a missing key; it lives for the
  // whole program. nlohmann's find also gives end() when args is not an object, so such args read
  // as all-absent.
  static const nlohmann::json absent;
  const auto it = args.find(name);
  return it == args.end() ? absent : *it;
}

}  // namespace

nlohmann::json invalid_args(std::string_view name, std::string_view what) {
  // Example: invalid_args("url", "expected a string") gives the JSON string "invalid args `url`:
  // expected a string".
  return "invalid args `" + std::string(name) + "`: " + std::string(what);
}

nlohmann::json invalid_args(std::string_view what) {
  return "invalid args: " + std::string(what);
}

std::unexpected<nlohmann::json> fail(nlohmann::json error) {
  return std::unexpected(std::move(error));
}

ArgResult<std::string> required_string(const nlohmann::json& args, std::string_view name) {
  const auto& value = value_of(args, name);
  if (!value.is_string()) return fail(invalid_args(name, "expected a string"));
  return value.get<std::string>();
}

ArgResult<std::optional<std::string>> optional_string(const nlohmann::json& args, std::string_view name) {
  const auto& value = value_of(args, name);
  // is_null covers both a missing key and an explicit null, so {"title": null} gives nullopt
  // rather than an error.
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) return fail(invalid_args(name, "expected a string"));
  return value.get<std::string>();
}

ArgResult<double> required_number(const nlohmann::json& args, std::string_view name) {
  const auto& value = value_of(args, name);
  // is_number accepts integers and floats alike; {"width": 800} gives 800.0.
  if (!value.is_number()) return fail(invalid_args(name, "expected a number"));
  return value.get<double>();
}

ArgResult<bool> required_bool(const nlohmann::json& args, std::string_view name) {
  const auto& value = value_of(args, name);
  if (!value.is_boolean()) return fail(invalid_args(name, "expected a boolean"));
  return value.get<bool>();
}

ArgResult<bool> optional_bool(const nlohmann::json& args, std::string_view name, bool fallback) {
  const auto& value = value_of(args, name);
  // With fallback true: {} gives true, {"x": false} gives false, {"x": "no"} gives the error.
  if (value.is_null()) return fallback;
  if (!value.is_boolean()) return fail(invalid_args(name, "expected a boolean"));
  return value.get<bool>();
}

}  // namespace velkora::shell
