#include "src/context/manifest_builders.hpp"

#include <algorithm>

namespace velkora::context::detail {

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

acl::Permission allowing(std::string identifier, std::vector<std::string> commands) {
  acl::Permission permission;
  permission.identifier = std::move(identifier);
  permission.commands_allow = std::move(commands);
  return permission;
}

acl::Permission denying(std::string identifier, std::vector<std::string> commands) {
  acl::Permission permission;
  permission.identifier = std::move(identifier);
  permission.commands_deny = std::move(commands);
  return permission;
}

acl::Permission scoped(std::string identifier, std::vector<acl::Json> entries) {
  acl::Permission permission;
  permission.identifier = std::move(identifier);
  permission.scope_allow = std::move(entries);
  return permission;
}

acl::PermissionBundle bundle(std::string identifier, std::vector<std::string> members) {
  return acl::PermissionBundle{std::move(identifier), std::string(), std::move(members)};
}

acl::PermissionManifest command_pair_manifest(std::span<const std::string_view> commands,
                                              std::vector<std::string> default_members) {
  acl::PermissionManifest manifest;
  manifest.default_permission = bundle("default", std::move(default_members));
  for (std::string_view command : commands) {
    std::string stem = hyphenated(command);
    std::string allow_id = "allow-" + stem;
    insert_once(manifest.permissions, allow_id, allowing(allow_id, {std::string(command)}));
    std::string deny_id = "deny-" + stem;
    insert_once(manifest.permissions, deny_id, denying(deny_id, {std::string(command)}));
  }
  return manifest;
}

}  // namespace velkora::context::detail
