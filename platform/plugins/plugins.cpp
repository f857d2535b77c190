/*
 * Placeholder plugins that carry only a name and accept any configuration, overriding just name
 * and initialize.
 */
#include "platform/plugins/plugins.hpp"

#include <string>

namespace velkora::plugins {
namespace {

class NamedPlugin : public shell::Plugin {
 public:
  explicit NamedPlugin(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> initialize(shell::App&, const nlohmann::json&) override { return {}; }

 private:
  // A view, not a copy: the text passed in must outlive the plugin, as the string literals here
  // do.
  std::string_view name_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_fs_plugin() {
  return std::make_unique<NamedPlugin>("fs");
}
std::unique_ptr<shell::Plugin> make_opener_plugin() {
  return std::make_unique<NamedPlugin>("opener");
}

}  // namespace velkora::plugins
