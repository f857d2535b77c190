#pragma once
// The shell's path resolver: the folders behind the base directories that page commands name
// ("download", "home", "appdata", ...) and that scope entries write as variables ("$DOWNLOAD",
// "$HOME", "$APPDATA", ...). The file-system plugin and the path commands share it, so a path a
// page builds with one is the path the other checks.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell/context.hpp"

namespace velkora::shell {

// `name` is a base-directory name ("download") or variable ("$DOWNLOAD"). "$DOWNLOAD" is the
// user's Downloads folder from the XDG user directories, else $HOME/Downloads; application
// folders are named after the context's identifier.
std::expected<std::filesystem::path, std::string> base_directory(std::string_view name,
                                                                 const AppContext& context);

// A scope entry (a path glob) with its leading variable replaced by its folder
// ("$DOWNLOAD/Velkora/*"); wildcard characters in the folder's name are escaped, so only the
// entry's own act as wildcards. An absolute entry is returned as it is.
std::expected<std::string, std::string> expand_base_variable(std::string_view entry,
                                                             const AppContext& context);

// The bundle's resource folder: "../Resources" from the folder of the executable (its path at
// start), absolute, symbolic links resolved.
std::expected<std::filesystem::path, std::string> resource_folder();

}  // namespace velkora::shell
