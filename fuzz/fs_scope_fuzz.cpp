// File-system path resolution and the scope check of the application's grant, on a small tree
// of folders, files and links made in a temporary folder: the input is a path below that folder.
// An admitted path lies in the granted folder (its name in any case), and none of its existing
// parts is a link.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/plugins/fs_scope.hpp"

namespace {

using namespace velkora;
namespace stdfs = std::filesystem;

struct Tree {
  stdfs::path root;
  stdfs::path granted;  // Downloads/Velkora
  plugins::fs::PathScope scope;
};

Tree make_tree() {
  std::string pattern = (stdfs::temp_directory_path() / "velkora-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  const stdfs::path root = stdfs::canonical(pattern);
  const stdfs::path granted = root / "Downloads" / "Velkora";
  stdfs::create_directories(granted / "d" / "e");
  stdfs::create_directories(root / "other");
  for (const auto& file : {granted / "f", granted / "d" / "g", root / "s", root / "other" / "t"})
    std::ofstream{file} << "x";
  const std::pair<const char*, std::string> links[] = {
      {"Downloads/Velkora/i", "f"},              // inside to inside
      {"Downloads/Velkora/o", "../../s"},        // out to a file
      {"Downloads/Velkora/u", ".."},             // up to Downloads
      {"Downloads/Velkora/r", "/"},              // to the root
      {"Downloads/Velkora/m", "missing/x"},      // dangling inside
      {"Downloads/Velkora/n", "../../nowhere"},  // dangling outside
      {"Downloads/Velkora/l", "l"},              // a loop
      {"Downloads/Velkora/dd", "d"},             // a folder inside
      {"Downloads/Velkora/d/p", "../../../other"},
      {"Downloads/Velkora/a", (root / "other").string()},
      {"Downloads/VELKORA", "Velkora/d"},
      {"other/back", "../Downloads/Velkora"},
  };
  for (const auto& [at, target] : links) stdfs::create_symlink(target, root / at);

  ::setenv("HOME", root.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  shell::AppContext context;
  context.config.identifier = "org.example.velkora";
  acl::ScopeGrant grant;
  grant.allow = {acl::Json{{"path", "$DOWNLOAD/Velkora"}}, acl::Json{{"path", "$DOWNLOAD/Velkora/*"}}};
  auto scope = plugins::fs::PathScope::decode(grant, context);
  if (!scope) std::abort();
  return Tree{root, granted, std::move(*scope)};
}

void remove_tree(const stdfs::path& root) {
  std::error_code ec;
  stdfs::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Tree tree = [] {
    Tree made = make_tree();
    static const stdfs::path root = made.root;
    std::atexit([] { remove_tree(root); });
    return made;
  }();
  const std::string_view text = fuzz::as_text(data, size);
  // The commands refuse a NUL byte before they resolve anything.
  if (text.find('\0') != std::string_view::npos) return 0;
  const auto resolved = plugins::fs::resolve_physical(tree.root.string() + "/" + std::string(text));
  if (!resolved) return 0;
  const std::string path = resolved->string();
  VELKORA_FUZZ_REQUIRE(resolved->is_absolute(), "\"%s\" is not absolute", path.c_str());
  for (const auto& part : *resolved)
    VELKORA_FUZZ_REQUIRE(part != "." && part != "..", "\"%s\" keeps a dot part", path.c_str());
  if (!tree.scope.allows(path) || tree.scope.denies(path)) return 0;

  // The granted folder's own name matches in any case.
  const std::string downloads = tree.granted.parent_path().string() + "/";
  std::string folder = path.starts_with(downloads) ? path.substr(downloads.size()) : "";
  folder = folder.substr(0, folder.find('/'));
  for (char& c : folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  VELKORA_FUZZ_REQUIRE(folder == "velkora", "\"%s\" admitted outside the granted folder", path.c_str());
  std::string prefix;
  for (const auto& part : resolved->relative_path()) {
    prefix += "/" + part.string();
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) break;
    VELKORA_FUZZ_REQUIRE(!S_ISLNK(st.st_mode), "admitted \"%s\" passes through the link \"%s\"", path.c_str(),
                         prefix.c_str());
  }
  return 0;
}
