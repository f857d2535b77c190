#pragma once
// How a command reads its arguments object and words what it cannot use, so that every family
// and plugin answers a page in the same terms: "invalid args `NAME`: expected a string".
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::shell {

template <class T>
using ArgResult = std::expected<T, nlohmann::json>;

// "invalid args `NAME`: WHAT", and "invalid args: WHAT" for what no one argument is to blame.
nlohmann::json invalid_args(std::string_view name, std::string_view what);
nlohmann::json invalid_args(std::string_view what);
// An error answer.
std::unexpected<nlohmann::json> fail(nlohmann::json error);

// Each takes the command's arguments object. A required argument that is absent (or null) is an
// error; an optional one gives nothing, or `fallback`. A value of another type is an error.
ArgResult<std::string> required_string(const nlohmann::json& args, std::string_view name);
ArgResult<std::optional<std::string>> optional_string(const nlohmann::json& args, std::string_view name);
ArgResult<double> required_number(const nlohmann::json& args, std::string_view name);
ArgResult<bool> required_bool(const nlohmann::json& args, std::string_view name);
ArgResult<bool> optional_bool(const nlohmann::json& args, std::string_view name, bool fallback);

}  // namespace velkora::shell
