#pragma once
// The four platform plugins the application registers. Each is registered under its own name
// (also the prefix of its permission identifiers) and initialised during the build.
#include <memory>

#include "platform/shell/shell.hpp"

namespace velkora::plugins {

std::unique_ptr<shell::Plugin> make_process_plugin();
// Takes its section of the configuration: `endpoints` (release-manifest URLs) and `pubkey`
// (the base64 of a minisign public-key file); refuses a section it cannot use.
std::unique_ptr<shell::Plugin> make_updater_plugin();
std::unique_ptr<shell::Plugin> make_fs_plugin();
std::unique_ptr<shell::Plugin> make_opener_plugin();

}  // namespace velkora::plugins
