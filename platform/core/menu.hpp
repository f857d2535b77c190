#pragma once
// Menus and their items as page resources.
#include <memory>

#include "platform/core/resources.hpp"
#include "platform/shell/menu.hpp"

namespace velkora::core {

class MenuResource : public Resource {
 public:
  explicit MenuResource(std::shared_ptr<shell::MenuNode> node) : node_(std::move(node)) {}
  std::string kind() const override;
  const std::shared_ptr<shell::MenuNode>& node() const { return node_; }

 private:
  std::shared_ptr<shell::MenuNode> node_;
};

// The menu (kind "menu" or "submenu") named by argument `name`; null when absent or null.
std::expected<std::shared_ptr<shell::MenuNode>, nlohmann::json> menu_arg(const shell::Invoke& invoke,
                                                                         std::string_view name);

}  // namespace velkora::core
