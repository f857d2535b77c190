/*
 * Builds release material for updater tests out of external tools and libraries. The minisign
 * tool, driven through run_tool, makes throwaway key pairs and signatures, and the code reads back
 * the files the tool wrote. libarchive writes gzip-compressed pax tar archives from plain entry
 * descriptions, including link and pipe entries. tree_snapshot reduces a folder to a map of path
 * to description, hashing file contents and encoding the digests with base64, so two snapshots
 * compare with ==. Each failure in these helpers is reported by throwing std::runtime_error, never
 * by a return value.
 */
#include "tests/integration/updater/release_kit.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/support/subprocess.hpp"

namespace velkora::testing {
namespace fs = std::filesystem;

namespace {

// Runs argv to its end with no input and a 60-second limit. An absent status or a nonzero one
// throws a message naming the tool, the described status and its stderr.
void run_tool(const std::vector<std::string>& argv) {
  const Finished done = run_to_end(argv, {}, std::chrono::seconds(60));
  if (!done.status || *done.status != 0)
    throw std::runtime_error(argv[0] + " failed (" + describe_status(done.status) + "): " + done.err);
}

}  // namespace

SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  // The public text is read only after the tool has written the file. -W makes the secret key
  // without a password, so signing later needs no input, and -f lets a second call with the same
  // name replace the pair.
  SigningKey key{dir / (name + ".pub"), dir / (name + ".key"), {}};
  run_tool({"minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string()});
  key.public_text = read_file(key.public_file);
  return key;
}

std::string sign_file(const SigningKey& key, const fs::path& file, SignatureForm form,
                      const std::string& trusted_comment) {
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S"};
  // -l asks for the legacy signature over the file itself; without it minisign signs a hash of the
  // file, the form SignatureForm::Prehashed stands for.
  if (form == SignatureForm::Legacy) argv.push_back("-l");
  for (const std::string& a : {std::string("-s"), key.secret_file.string(), std::string("-m"), file.string(),
                               std::string("-x"), sig.string(), std::string("-t"), trusted_comment})
    argv.push_back(a);
  run_tool(argv);
  return read_file(sig);
}

void write_archive(const fs::path& out, const std::vector<ArchiveEntry>& entries) {
  // The unique_ptr frees the writer on every throw path below as well as at the end.
  const std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK)
    throw std::runtime_error("cannot write archive");
  for (const auto& e : entries) {
    const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                              &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    // Every entry gets the same fixed time, so the archive's headers do not depend on when the
    // test runs.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
        break;
      case ArchiveEntry::Kind::Dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.data.c_str());
        break;
      // A hard link entry is typed as a regular file with a link target and no size, so its header
      // carries no data of its own.
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.data.c_str());
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(std::string("cannot add archive entry: ") + archive_error_string(a.get()));
    // Only files have a body; link targets travel in the header, and an empty file needs no data
    // call.
    if (e.kind == ArchiveEntry::Kind::File && !e.data.empty())
      archive_write_data(a.get(), e.data.data(), e.data.size());
  }
  // Closing flushes the gzip stream, so the archive on disk is complete only once this succeeds.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error("cannot finish archive");
}

std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The default iterator options do not descend through symlinked folders, so a link is recorded
  // as a link and never entered.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status reads the entry itself, so a link reports its own kind rather than its
    // target's.
    const auto st = it->symlink_status();
    const auto rel = it->path().lexically_relative(root).string();
    std::ostringstream desc;
    // Permissions are written in octal, e.g. rwxr-xr-x becomes "755 ".
    desc << std::oct << static_cast<unsigned>(st.permissions()) << ' ';
    if (fs::is_symlink(st)) {
      desc << "link -> " << fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      desc << "dir";
    } else if (fs::is_regular_file(st)) {
      const std::string data = read_file(it->path());
      unsigned char digest[crypto_generichash_BYTES];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      // std::dec undoes the octal set above; without it a 20-byte file would show its size as 24.
      // A six-byte file reads like "644 file 6 " followed by its encoded digest.
      desc << "file " << std::dec << data.size() << ' '
           << base64(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
    } else {
      desc << "other";
    }
    out[rel] = desc.str();
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string base64(const std::string& bytes) {
  // sodium_init may be called any number of times, so each call checks it again rather than
  // relying on earlier setup.
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  // The encoded length counts the terminating NUL that sodium_bin2base64 writes, which the resize
  // below drops.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace velkora::testing
