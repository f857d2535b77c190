#pragma once
// What a release needs, made at test time: throwaway minisign keys, archives with any entries
// (including ones no honest archiver writes), signatures by the minisign tool, and a
// description of a folder tree to compare before and after.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velkora::testing {

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_text;  // the public-key file's text
};
// A new key pair without a password, made by `minisign -G -W` in `dir`.
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

enum class SignatureForm { Legacy, Prehashed };
// The text of the signature file `minisign -S` makes for `file`.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file, SignatureForm form,
                      const std::string& trusted_comment = "release artifact");

struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // file contents, or the link's target
  unsigned mode = 0644;
};
// A gzip-compressed pax tar archive holding exactly `entries`, names as given.
void write_archive(const std::filesystem::path& out, const std::vector<ArchiveEntry>& entries);

// Every file, folder and link under `root` (not following links): relative path -> kind,
// permissions and contents or target.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);
std::string base64(const std::string& bytes);

}  // namespace velkora::testing
