#pragma once
// The four platform plugins the application registers. Each is registered under its own name
// (also the prefix of its permission identifiers) and initialised during the build.
#include <memory>

#include "platform/plugins/system_handler.hpp"
#include "platform/shell/shell.hpp"

namespace velkora::plugins {

std::unique_ptr<shell::Plugin> make_process_plugin();
// Takes its section of the configuration: `endpoints` (release-manifest URLs) and `pubkey`
// (the base64 of a minisign public-key file); refuses a section it cannot use.
std::unique_ptr<shell::Plugin> make_updater_plugin();
// Its command scopes decide which paths pages reach; files and folders the user drops onto a
// window are admitted as well.
std::unique_ptr<shell::Plugin> make_fs_plugin();
// Hands admitted URLs and items to `handler`, the desktop's when none is given.
std::unique_ptr<shell::Plugin> make_opener_plugin(std::shared_ptr<SystemHandler> handler = nullptr);

}  // namespace velkora::plugins
