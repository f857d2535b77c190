/*
 * Builds the environment for the server process as an ordered list of name/value pairs. A few
 * variables are inherited from this process first, then fixed settings, the database URL and the
 * launch token are set. Last, entries from an env file are applied. env_set keeps one entry per
 * name and wipes the old value before replacing it, so a later source overrides an earlier one.
 */
#include "src/server/environment.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "platform/util/file.hpp"
#include "platform/util/text.hpp"
#include "src/server/wipe.hpp"

namespace velkora::server {
namespace fs = std::filesystem;
namespace {

// Sets `name`, replacing an earlier value of the same name.
void env_set(EnvEntries& env, std::string name, std::string value) {
  // The replaced entry keeps its first position in the list.
  for (auto& entry : env) {
    if (entry.first == name) {
      wipe(entry.second);  // it may be the launch token
      entry.second = std::move(value);
      return;
    }
  }
  env.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// Splits on '\n' and drops a trailing '\r'. It skips blank lines, lines starting with '#' and
// lines without '='. Lines split at the first '=', so "A=b=c" gives A and "b=c". Quotes are kept
// as written, and repeated names are all kept.
EnvEntries parse_env_file(std::string_view text) {
  EnvEntries entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(start);
      start = text.size();
    } else {
      line = text.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start = end + 1;
    }
    line = util::trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    entries.emplace_back(std::string(util::trim_unicode_whitespace(line.substr(0, eq))),
                         std::string(util::trim_unicode_whitespace(line.substr(eq + 1))));
  }
  return entries;
}

EnvEntries read_env_file(const fs::path& path) {
  struct stat st;
  // A missing or unreadable file, or text that fails to read as UTF-8, yields no entries.
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto text = util::read_utf8_file(path);
  return text ? parse_env_file(*text) : EnvEntries{};
}

EnvEntries server_environment(const fs::path& database, const std::string& token, const fs::path& env_file) {
  EnvEntries env;
  for (const char* name : {"HOME", "TMPDIR", "USER", "LANG", "LC_ALL"})
    if (const char* value = std::getenv(name)) env_set(env, name, value);
  env_set(env, "PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  env_set(env, "PORT", "3000");
  env_set(env, "HOSTNAME", "127.0.0.1");
  env_set(env, "NODE_ENV", "production");
  env_set(env, "LOCAL_DATABASE_URL", "file:" + util::utf8_lossy(database.native()));
  env_set(env, "VELKORA_LAUNCH_TOKEN", token);
  // Applied last, so the file can override any fixed value, including PORT and the launch token.
  for (auto& [name, value] : read_env_file(env_file)) env_set(env, std::move(name), std::move(value));
  return env;
}

void wipe(EnvEntries& entries) {
  for (auto& entry : entries) wipe(entry.second);
}

}  // namespace velkora::server
