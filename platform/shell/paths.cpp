/*
 * Resolves the named base directories that pages use ("download", "$APPDATA") to absolute folders
 * under the XDG base-directory and user-dirs conventions, with fallbacks below the home folder.
 * Each name in kDirectories maps to a resolver built from environment variables, the
 * user-dirs.dirs file and the application identifier. base_directory looks a name up in that
 * table, and expand_base_variable splices the result into a scope entry with its glob characters
 * escaped. Every lookup reads the environment and files again, so nothing is cached between calls,
 * and failures come back as error texts.
 */
#include "platform/shell/paths.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/shell/shell.hpp"
#include "platform/util/home.hpp"
#include "platform/util/os_error.hpp"

namespace velkora::shell {
namespace {

namespace fs = std::filesystem;
using Folder = std::expected<fs::path, std::string>;

// An environment value is used only when it is an absolute path; the XDG base-directory rules
// say a relative one is to be ignored.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // A relative value is treated like an unset one, so "tmp" or "~/tmp" falls back.
  if (!value || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Folder home_dir() {
  // A relative HOME is no folder to resolve paths against: the account database's is taken.
  if (auto home = util::home_folder(util::HomeRule::Absolute)) return *home;
  return std::unexpected(std::string("cannot determine the home folder: HOME is not an absolute path"));
}

Folder xdg_base(const char* variable, std::string_view below_home) {
  // An absolute variable wins; otherwise the default below home is used, so an unset
  // XDG_CACHE_HOME gives <home>/.cache.
  if (auto set = absolute_env(variable)) return *set;
  auto home = home_dir();
  if (!home) return home;
  return *home / below_home;
}

fs::path without_trailing_slash(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty file name: "/home/u/Music/" has no
  // file name, and parent_path turns it into "/home/u/Music". The root "/" has no relative path
  // and is left as it is.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// One value of user-dirs.dirs: a double-quoted text that starts with "$HOME" or "/", with
// backslash escapes. Anything else is not a value this file may hold.
std::optional<fs::path> parse_user_dir_value(std::string_view raw, const fs::path& home) {
  // The value must start with a double quote; an unquoted or one-character value is refused.
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  std::string text;
  bool closed = false;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    // A backslash takes the next character literally, so an escaped quote does not close the
    // value; a backslash at the very end is kept as text.
    if (c == '\\' && i + 1 < raw.size()) {
      text.push_back(raw[++i]);
    } else if (c == '"') {
      closed = true;
      break;
    } else {
      text.push_back(c);
    }
  }
  // Text after the closing quote is ignored, and a value with no closing quote is refused.
  if (!closed) return std::nullopt;
  fs::path folder;
  // "$HOME" counts only as a whole component: "$HOME" and "$HOME/Music" resolve under home, while
  // "$HOMEX/a" is refused. Leading slashes of the rest are stripped, because appending an absolute
  // path would replace home entirely: "$HOME//Music" gives <home>/Music.
  if (text.starts_with("$HOME") && (text.size() == 5 || text[5] == '/')) {
    std::string_view rest = std::string_view(text).substr(5);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    folder = rest.empty() ? home : home / rest;
  } else if (text.starts_with('/')) {
    folder = text;
  } else {
    return std::nullopt;
  }
  folder = without_trailing_slash(folder);
  // A folder set to the home folder itself is how the user turns it off.
  if (folder == without_trailing_slash(home)) return std::nullopt;
  return folder;
}

// The folder for `key` ("DOWNLOAD") in $XDG_CONFIG_HOME/user-dirs.dirs, read anew on every call
// so that a folder the user moves is seen without a restart.
std::optional<fs::path> user_dir_from_file(std::string_view key, const fs::path& home) {
  const auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  if (!in) return std::nullopt;
  const std::string wanted = "XDG_" + std::string(key) + "_DIR";
  std::optional<fs::path> found;
  std::string line;
  // A line matches as optional blanks, the exact key, optional blanks, '=', optional blanks and
  // then the quoted value. Comments, other keys and longer keys such as XDG_DOWNLOAD_DIRX fail the
  // test and are skipped, and a later line that does not parse leaves an earlier value in place.
  while (std::getline(in, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(wanted)) continue;
    rest.remove_prefix(wanted.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // As in a shell, a later assignment wins.
    if (auto value = parse_user_dir_value(rest, home)) found = std::move(value);
  }
  return found;
}

Folder user_dir(std::string_view key, std::string_view fallback_name) {
  auto home = home_dir();
  if (!home) return home;
  // A key that is absent from the file, or turned off, falls back to the folder name below home,
  // as in <home>/Downloads; a missing home fails before the file is read.
  if (auto folder = user_dir_from_file(key, *home)) return *folder;
  return *home / fallback_name;
}

Folder app_folder(Folder base, const AppContext& context) {
  // An earlier failure passes through unchanged.
  if (!base) return base;
  const std::string& id = context.config.identifier;
  // The identifier becomes one folder name; anything that would make it more or less than one
  // component would put the application's files somewhere else.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\0') != std::string::npos)
    return std::unexpected("cannot determine the application folder: the identifier \"" + id +
                           "\" is not a folder name");
  return *base / id;
}

Folder temp_folder() {
  // TMPDIR is used only when it is absolute; otherwise /tmp is returned without any check that it
  // exists.
  if (auto tmp = absolute_env("TMPDIR")) return *tmp;
  return fs::path("/tmp");
}

struct Directory {
  std::string_view name;
  Folder (*resolve)(const AppContext&);
};

// Matched by exact lower-case name. appdata and applocaldata resolve to the same folder, as do
// data and localdata; font is the fonts folder inside the data folder.
constexpr Directory kDirectories[] = {
    {"appcache", [](const AppContext& c) { return app_folder(xdg_base("XDG_CACHE_HOME", ".cache"), c); }},
    {"appconfig", [](const AppContext& c) { return app_folder(xdg_base("XDG_CONFIG_HOME", ".config"), c); }},
    {"appdata", [](const AppContext& c) { return app_folder(xdg_base("XDG_DATA_HOME", ".local/share"), c); }},
    {"applocaldata",
     [](const AppContext& c) { return app_folder(xdg_base("XDG_DATA_HOME", ".local/share"), c); }},
    {"applog", [](const AppContext& c) { return app_folder(xdg_base("XDG_STATE_HOME", ".local/state"), c); }},
    {"audio", [](const AppContext&) { return user_dir("MUSIC", "Music"); }},
    {"cache", [](const AppContext&) { return xdg_base("XDG_CACHE_HOME", ".cache"); }},
    {"config", [](const AppContext&) { return xdg_base("XDG_CONFIG_HOME", ".config"); }},
    {"data", [](const AppContext&) { return xdg_base("XDG_DATA_HOME", ".local/share"); }},
    {"desktop", [](const AppContext&) { return user_dir("DESKTOP", "Desktop"); }},
    {"document", [](const AppContext&) { return user_dir("DOCUMENTS", "Documents"); }},
    {"download", [](const AppContext&) { return user_dir("DOWNLOAD", "Downloads"); }},
    {"exe", [](const AppContext&) { return xdg_base("XDG_BIN_HOME", ".local/bin"); }},
    {"font",
     [](const AppContext&) {
       auto data = xdg_base("XDG_DATA_HOME", ".local/share");
       return data ? Folder(*data / "fonts") : data;
     }},
    {"home", [](const AppContext&) { return home_dir(); }},
    {"localdata", [](const AppContext&) { return xdg_base("XDG_DATA_HOME", ".local/share"); }},
    {"log", [](const AppContext&) { return xdg_base("XDG_STATE_HOME", ".local/state"); }},
    {"picture", [](const AppContext&) { return user_dir("PICTURES", "Pictures"); }},
    {"public", [](const AppContext&) { return user_dir("PUBLICSHARE", "Public"); }},
    {"resource", [](const AppContext&) { return resource_folder(); }},
    {"runtime",
     [](const AppContext&) -> Folder {
       // Unlike the other XDG folders, runtime has no fallback below home: it fails when the
       // variable is unset or relative.
       if (auto dir = absolute_env("XDG_RUNTIME_DIR")) return *dir;
       return std::unexpected(std::string("cannot determine the runtime folder: XDG_RUNTIME_DIR is not set"));
     }},
    {"temp", [](const AppContext&) { return temp_folder(); }},
    {"template", [](const AppContext&) { return user_dir("TEMPLATES", "Templates"); }},
    {"video", [](const AppContext&) { return user_dir("VIDEOS", "Videos"); }},
};

// "$DOWNLOAD" -> "download"; a name is taken as it is.
std::optional<std::string> directory_name(std::string_view name_or_variable) {
  // A plain name passes through untouched, so "Download" with its capital matches no entry. After
  // '$' only A to Z are allowed: "$DOWNLOAD" gives "download", while "$APP_DATA" or "$Download"
  // gives nothing.
  if (!name_or_variable.starts_with('$')) return std::string(name_or_variable);
  std::string name;
  for (char c : name_or_variable.substr(1)) {
    if (c < 'A' || c > 'Z') return std::nullopt;
    name.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  return name;
}

void append_glob_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Backslash-escapes the glob metacharacters and the backslash itself, so that a glob matcher
    // reads the folder literally: "/home/a[1]" becomes "/home/a\[1\]".
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

std::expected<fs::path, std::string> resource_folder() {
  const auto& exe = executable_path();
  // The error text from executable_path is passed on as it is.
  if (!exe) return std::unexpected(exe.error());
  std::error_code ec;
  // Resolves <executable folder>/../Resources and requires it to exist, since canonical fails on a
  // missing path: /opt/app/bin/app gives /opt/app/Resources, with symlinks resolved.
  auto dir = fs::canonical(exe->parent_path() / ".." / "Resources", ec);
  if (ec) return std::unexpected("resource folder not found: " + util::os_error_text(ec.value()));
  return dir;
}

std::expected<fs::path, std::string> base_directory(std::string_view name, const AppContext& context) {
  // An invalid variable leaves wanted empty and skips the table, so the error quotes the text
  // exactly as given.
  const auto wanted = directory_name(name);
  if (wanted) {
    for (const Directory& dir : kDirectories) {
      if (dir.name == *wanted) return dir.resolve(context);
    }
  }
  // "app" (and "$APP") is absent from the table but gets its own message; an empty optional
  // compares unequal here.
  if (wanted == "app")
    return std::unexpected(std::string("app names the five application folders, not one folder"));
  return std::unexpected("unknown base directory \"" + std::string(name) + "\"");
}

std::expected<std::string, std::string> expand_base_variable(std::string_view entry,
                                                             const AppContext& context) {
  if (!entry.starts_with('$')) {
    // An entry without '$' must be absolute, and it is returned as written, without escaping, so
    // it keeps any glob characters it holds.
    if (entry.starts_with('/')) return std::string(entry);
    return std::unexpected("scope entry \"" + std::string(entry) +
                           "\" is neither absolute nor a base directory");
  }
  const auto slash = entry.find('/');
  const std::string_view variable = entry.substr(0, slash);
  auto folder = base_directory(variable, context);
  if (!folder) return std::unexpected(folder.error());
  std::string out;
  append_glob_escaped(out, folder->string());
  if (slash != std::string_view::npos) {
    // Drops a trailing slash from the folder before appending, so no "//" appears; with the root
    // folder "/" and the rest "/x", the result is "/x".
    if (out.ends_with('/')) out.pop_back();
    out.append(entry.substr(slash));
  }
  return out;
}

}  // namespace velkora::shell
