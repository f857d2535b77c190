/*
 * Builds a fresh Velkora.app under `root`, linking or copying the executable in and taking `node`
 * and the database template from an already built bundle, with `server_script` put where the
 * bundle's server script goes.
 */
#include "tests/support/bundle_copy.hpp"

namespace velkora::testing {

std::filesystem::path copy_bundle(const std::filesystem::path& root, const std::filesystem::path& executable,
                                  const std::filesystem::path& built_bundle,
                                  const std::filesystem::path& server_script) {
  namespace fs = std::filesystem;
  const fs::path contents = root / "Velkora.app/Contents";
  const fs::path built = built_bundle / "Contents";
  const fs::path copied = contents / "MacOS/velkora";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources/standalone");
  std::error_code linked;
  // A failed hard link (across file systems, for instance) is reported in `linked` rather than
  // thrown, so the copy below takes over.
  fs::create_hard_link(executable, copied, linked);
  if (linked) fs::copy_file(executable, copied);
  // Default copy options throw when a target already exists, so `root` must not already hold these
  // files.
  fs::copy_file(built / "Resources/node", contents / "Resources/node");
  fs::copy_file(built / "Resources/standalone/template.db", contents / "Resources/standalone/template.db");
  fs::copy_file(server_script, contents / "Resources/standalone/server.js");
  return copied;
}

}  // namespace velkora::testing
