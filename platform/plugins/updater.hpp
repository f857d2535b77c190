#pragma once
// The self-updater: reads a release manifest, downloads the artifact for this platform,
// verifies its minisign signature with the configured key and replaces the bundle with it.
#include <cstdint>
#include <filesystem>
#include <memory>

#include "platform/shell/shell.hpp"

namespace velkora::plugins {

struct UpdaterOptions {
  // The bundle that `install` replaces. Empty: the running one, two levels above the resource
  // folder (Velkora.app/Contents/Resources). Tests point it at a bundle of their own.
  std::filesystem::path bundle_dir;
  std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
  std::uint64_t max_artifact_bytes = std::uint64_t{1} << 30;
};

std::unique_ptr<shell::Plugin> make_updater_plugin(UpdaterOptions options);

// The manifest's key for the artifact of the system this build runs on, e.g. "linux-x86_64".
const char* updater_platform_key();

}  // namespace velkora::plugins
