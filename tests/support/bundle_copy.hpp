#pragma once
// A bundle of a test's own: the executable finds its resources from its own path, so a copy of
// it in another bundle runs that bundle's server.
#include <filesystem>

namespace velkora::testing {

// Lays out `root`/Velkora.app with `executable` (hard-linked, else copied), the built bundle's
// `node` and database template, and `server_script` as its server; the new executable's path.
std::filesystem::path copy_bundle(const std::filesystem::path& root, const std::filesystem::path& executable,
                                  const std::filesystem::path& built_bundle,
                                  const std::filesystem::path& server_script);

}  // namespace velkora::testing
