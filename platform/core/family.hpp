#pragma once
// A command family: a table from command name to handler, so a reader finds a command by its
// name once. Unknown names answer an error that names them.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace velkora::core {

using CommandFn = std::function<void(shell::Invoke&)>;

class Family : public shell::Plugin {
 public:
  Family(std::string name, std::map<std::string, CommandFn, std::less<>> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> initialize(shell::App&, const nlohmann::json&) override { return {}; }
  void invoke(std::string_view name, shell::Invoke& invoke) override;

 private:
  std::string name_;
  std::map<std::string, CommandFn, std::less<>> commands_;
};

// Argument helpers: an error value names the argument and what it should have been.
nlohmann::json invalid_arg(std::string_view name, std::string_view what);
std::expected<std::string, nlohmann::json> string_arg(const shell::Invoke& invoke, std::string_view name);
std::expected<double, nlohmann::json> number_arg(const shell::Invoke& invoke, std::string_view name);
std::expected<bool, nlohmann::json> bool_arg(const shell::Invoke& invoke, std::string_view name,
                                             bool fallback);

}  // namespace velkora::core
