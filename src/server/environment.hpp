#pragma once
// The server's environment: a cleared one with fixed entries, then the bundle's environment file.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::server {

// KEY=VALUE entries, in order.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of an environment file's text, in file order.
EnvEntries parse_env_file(std::string_view text);
// The entries of the environment file at `path`; none when it is missing, unreadable or not
// valid UTF-8 as a whole.
EnvEntries read_env_file(const std::filesystem::path& path);

// HOME, TMPDIR, USER, LANG and LC_ALL where this process has them, the fixed entries, the
// database and the launch token, then the file's entries, each replacing an earlier one of the
// same name.
EnvEntries server_environment(const std::filesystem::path& database, const std::string& token,
                              const std::filesystem::path& env_file);

// Clears every value (one is the launch token).
void wipe(EnvEntries& entries);

}  // namespace velkora::server
