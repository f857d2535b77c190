/*
 * Builds the permission records that fill the manifest table. identifier_for turns a command into
 * an identifier, and allowing, denying and scoped each wrap one kind of rule.
 * command_pair_manifest combines them per module and inserts through insert_once, so a repeated
 * identifier ends the process.
 */
#include "src/context/manifest_builders.hpp"

#include <algorithm>

namespace velkora::context::detail {

std::string identifier_for(std::string_view prefix, std::string_view command) {
  std::string id;
  id.reserve(prefix.size() + command.size());
  id.append(prefix);
  id.append(command);
  // Only the command part is rewritten, so underscores in the prefix stay: "deny-" and "emit_to"
  // give "deny-emit-to".
  std::replace(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(), '_', '-');
  return id;
}

std::vector<std::string> one_command(std::string_view command) {
  std::vector<std::string> commands;
  commands.emplace_back(command);
  return commands;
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
  // The bundle's second field is left as an empty string.
  return acl::PermissionBundle{std::move(identifier), std::string(), std::move(members)};
}

acl::PermissionManifest command_pair_manifest(std::span<const std::string_view> commands,
                                              std::vector<std::string> default_members) {
  acl::PermissionManifest manifest;
  // Default members are stored as given; nothing here checks that they name permissions of this
  // manifest.
  manifest.default_permission = bundle("default", std::move(default_members));
  // All allow- permissions, then all deny- ones: identifier order when the commands are listed in it.
  for (std::string_view command : commands) {
    std::string id = identifier_for("allow-", command);
    // Two commands that differ only by underscore versus hyphen would yield one identifier and
    // abort the process.
    insert_once(manifest.permissions, id, allowing(id, one_command(command)));
  }
  for (std::string_view command : commands) {
    std::string id = identifier_for("deny-", command);
    insert_once(manifest.permissions, id, denying(id, one_command(command)));
  }
  return manifest;
}

}  // namespace velkora::context::detail
