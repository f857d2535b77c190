// "path": path text as a web developer knows it from POSIX path modules ("/" separators, ".."
// folded, no file-system access), and the base directories through the shell's resolver.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/family.hpp"
#include "platform/shell/paths.hpp"

namespace velkora::core {
namespace {

bool absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// Folds "." and ".." and repeated separators; a relative path keeps the ".." it cannot fold.
std::string fold(std::string_view path, bool keep_leading_up) {
  // The parts are views into `path`, so they are valid only during this call. The loop runs until
  // start passes size, so a trailing empty segment is still visited and skipped.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // A ".." removes the previous real segment. With nothing left to remove, it is kept only for
    // relative paths: "a/../../b" gives "../b", while for an absolute path "/../b" folds to "b".
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (keep_leading_up)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

std::string normalize(std::string_view path) {
  // Examples: "/a//b/../c" gives "/a/c", "/a/.." gives "/", and "a/b/" keeps its trailing slash as
  // "a/b/". "./" gives "." because an empty fold drops the trailing slash.
  if (path.empty()) return ".";
  const bool abs = absolute(path);
  std::string folded = fold(path, !abs);
  if (folded.empty()) return abs ? "/" : ".";
  if (path.back() == '/') folded += '/';
  return abs ? "/" + folded : folded;
}

// Empty parts are skipped and the rest are joined with '/' before normalizing. A later absolute
// part does not restart the path, so ["a", "/b"] gives "a/b" and ["/a", "../b"] gives "/b".
std::string join(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& paths) {
  std::string resolved;
  // Walks from the last part backwards, prepending each one, until the text starts with '/': for
  // ["/a", "b", "/c", "d"] it stops at "/c/d".
  for (auto it = paths.rbegin(); it != paths.rend() && !absolute(resolved); ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
  }
  if (!absolute(resolved)) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    // With no absolute part, the current directory is prefixed, or "/" when it cannot be read.
    // After the final fold the result never ends in '/'.
    resolved = (ec ? std::string("/") : cwd.string()) + "/" + resolved;
  }
  return "/" + fold(resolved, false);
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string dirname(std::string_view path) {
  // Trailing slashes are dropped first, so "/a/b/" has dirname "/a". Both "/a" and "/" give "/",
  // and a path with no '/' gives ".".
  path = trim_trailing_slashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  const std::string_view parent = trim_trailing_slashes(path.substr(0, slash));
  return parent.empty() ? "/" : std::string(parent);
}

std::string basename(std::string_view path) {
  path = trim_trailing_slashes(path);
  // The root has no name, and "" also gives "", while "/a/b/" gives "b".
  if (path == "/") return "";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extname(std::string_view path) {
  const std::string base = basename(path);
  const std::size_t dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "";
  // Only the last dot counts: "a.tar.gz" gives ".gz", and a trailing dot as in "a." gives ".".
  return base.substr(dot);
}

std::expected<std::vector<std::string>, nlohmann::json> strings_arg(const nlohmann::json& args,
                                                                    std::string_view name) {
  const auto it = args.find(name);
  const nlohmann::json error = invalid_args(name, "expected an array of strings");
  // A missing or non-array argument, or any non-string element, rejects the whole list with the
  // same error text.
  if (it == args.end() || !it->is_array()) return std::unexpected(error);
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::unexpected(error);
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A command taking {"path"} and answering a value computed from it.
template <class Fn>
CommandFn on_path(Fn fn) {
  return [fn](shell::Invoke& invoke) {
    auto path = required_string(invoke.args, "path");
    if (!path) return invoke.respond(std::unexpected(path.error()));
    invoke.respond(fn(*path));
  };
}

// A command taking {"paths": [...]}.
template <class Fn>
CommandFn on_paths(Fn fn) {
  return [fn](shell::Invoke& invoke) {
    auto paths = strings_arg(invoke.args, "paths");
    if (!paths) return invoke.respond(std::unexpected(paths.error()));
    invoke.respond(fn(*paths));
  };
}

void basename_command(shell::Invoke& invoke) {
  auto path = required_string(invoke.args, "path");
  if (!path) return invoke.respond(std::unexpected(path.error()));
  std::string base = basename(*path);
  if (invoke.args.contains("ext") && !invoke.args["ext"].is_null()) {
    auto ext = required_string(invoke.args, "ext");
    if (!ext) return invoke.respond(std::unexpected(ext.error()));
    // The suffix is cut only when it is shorter than the name, so ".txt" with ext ".txt" stays
    // ".txt" while "a.txt" becomes "a". A null "ext" counts as absent.
    if (!ext->empty() && base.size() > ext->size() && base.ends_with(*ext))
      base.resize(base.size() - ext->size());
  }
  invoke.respond(base);
}

void resolve_directory(shell::Invoke& invoke) {
  auto directory = required_string(invoke.args, "directory");
  if (!directory) return invoke.respond(std::unexpected(directory.error()));
  // Pages write "appData" as readily as "appdata".
  std::string name = *directory;
  for (char& c : name)
    if (c >= 'A' && c <= 'Z' && name.front() != '$') c = static_cast<char>(c - 'A' + 'a');
  auto base = shell::base_directory(name, invoke.app.context());
  if (!base) return invoke.respond(std::unexpected(nlohmann::json(base.error())));
  std::string path = base->string();
  if (invoke.args.contains("path") && !invoke.args["path"].is_null()) {
    auto rest = required_string(invoke.args, "path");
    if (!rest) return invoke.respond(std::unexpected(rest.error()));
    // A given "path" is joined onto the base and normalized. Without it, the base directory text
    // is answered as the resolver gave it.
    path = join({path, *rest});
  }
  invoke.respond(path);
}

}  // namespace

std::unique_ptr<shell::Plugin> make_path_family() {
  return std::make_unique<Family>(
      "path", CommandTable{
                  {"basename", basename_command},
                  {"dirname", on_path([](const std::string& p) { return dirname(p); })},
                  {"extname", on_path([](const std::string& p) { return extname(p); })},
                  {"is_absolute", on_path([](const std::string& p) { return absolute(p); })},
                  {"normalize", on_path([](const std::string& p) { return normalize(p); })},
                  {"join", on_paths([](const std::vector<std::string>& p) { return join(p); })},
                  {"resolve", on_paths([](const std::vector<std::string>& p) { return resolve(p); })},
                  {"resolve_directory", resolve_directory},
              });
}

}  // namespace velkora::core
