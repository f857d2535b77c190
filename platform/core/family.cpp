/*
 * Routes a command name to its family's table and reads typed arguments, turning a missing or
 * mistyped one into a JSON error text such as "invalid args `width`: expected a number".
 */
#include "platform/core/family.hpp"

namespace velkora::core {

// An unknown name is answered with an error naming both command and family, e.g. "command foo not
// found in plugin app". Otherwise the table's function alone must answer.
void Family::invoke(std::string_view name, shell::Invoke& invoke) {
  const auto it = commands_.find(name);
  if (it == commands_.end()) {
    invoke.respond(
        std::unexpected(nlohmann::json("command " + std::string(name) + " not found in plugin " + name_)));
    return;
  }
  it->second(invoke);
}

nlohmann::json invalid_arg(std::string_view name, std::string_view what) {
  return "invalid args `" + std::string(name) + "`: " + std::string(what);
}

namespace {
nlohmann::json arg_error(std::string_view name, std::string_view what) {
  return invalid_arg(name, "expected " + std::string(what));
}
}  // namespace

std::expected<std::string, nlohmann::json> string_arg(const shell::Invoke& invoke, std::string_view name) {
  const auto it = invoke.args.find(name);
  if (it == invoke.args.end() || !it->is_string()) return std::unexpected(arg_error(name, "a string"));
  return it->get<std::string>();
}

std::expected<double, nlohmann::json> number_arg(const shell::Invoke& invoke, std::string_view name) {
  const auto it = invoke.args.find(name);
  if (it == invoke.args.end() || !it->is_number()) return std::unexpected(arg_error(name, "a number"));
  // Integers pass is_number and are read as double.
  return it->get<double>();
}

std::expected<bool, nlohmann::json> bool_arg(const shell::Invoke& invoke, std::string_view name,
                                             bool fallback) {
  const auto it = invoke.args.find(name);
  // Missing or null yields the fallback, unlike string_arg and number_arg, which refuse a missing
  // argument.
  if (it == invoke.args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::unexpected(arg_error(name, "a boolean"));
  return it->get<bool>();
}

}  // namespace velkora::core
