/*
 * Unpacks a tar archive, plain or compressed with gzip, bzip2, xz or zstd, into a folder, and
 * refuses entries that could land outside it. Each header's path is normalised by
 * relative_entry_path and its type and link target screened by check_entry. Its permissions are
 * narrowed before libarchive's disk writer creates it below the canonical root. Once every entry
 * is written, check_links resolves each symbolic link on disk and refuses any that leaves the
 * root.
 */
#include "platform/plugins/updater_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <system_error>

namespace velkora::plugins::updater {
namespace {

namespace fs = std::filesystem;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

// libarchive may have no message; a fixed text takes its place.
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// The entry's path below the unpack folder ("" for the folder itself), or why it is refused.
std::expected<fs::path, std::string> relative_entry_path(const char* raw) {
  if (!raw || !*raw) return std::unexpected("an entry has no name");
  const std::string name(raw);
  if (name.starts_with('/')) return std::unexpected("absolute path in archive: " + name);
  fs::path out;
  // Empty parts from doubled or trailing slashes and "." are dropped: "./a//b/" gives "a/b", and
  // "./" gives the empty path.
  for (const auto& part : fs::path(name)) {
    if (part == "..") return std::unexpected("parent reference in archive path: " + name);
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// Purely lexical. The root itself (relative ".") and anything below it pass; "/x" becomes "../x"
// and is refused.
bool stays_within(const fs::path& root, const fs::path& path) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::expected<void, std::string> check_entry(archive_entry* entry, const fs::path& rel) {
  // Hard links are refused outright, whatever they point to.
  if (archive_entry_hardlink(entry)) return std::unexpected("hard link in archive: " + rel.string());
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (!target || !*target) return std::unexpected("symbolic link without a target: " + rel.string());
      const fs::path to(target);
      if (to.is_absolute()) return std::unexpected("symbolic link to an absolute path: " + rel.string());
      // Checked again on the unpacked tree, where links through links are resolved for real.
      const fs::path lexical = (fs::path("/root") / rel.parent_path() / to).lexically_normal();
      if (!stays_within("/root", lexical))
        return std::unexpected("symbolic link out of the bundle: " + rel.string());
      return {};
    }
    default:
      // Devices, fifos, sockets and any other kind are refused.
      return std::unexpected("unsupported file type in archive: " + rel.string());
  }
}

// Every link of the finished tree resolved against the real file system.
std::expected<void, std::string> check_links(const fs::path& root) {
  std::error_code ec;
  // By default the iterator does not descend through links to folders.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    // break leaves ec set, so the error after the loop reports it.
    if (ec) break;
    // weakly_canonical follows every link on the way, including links to links, and tolerates a
    // missing final target.
    const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
    if (ec) break;
    if (!stays_within(root, resolved))
      return std::unexpected("symbolic link out of the bundle: " +
                             it->path().lexically_relative(root).string());
  }
  if (ec) return std::unexpected("cannot check the unpacked files: " + ec.message());
  return {};
}

}  // namespace

std::expected<void, std::string> unpack_archive(const fs::path& archive_path, const fs::path& into) {
  std::error_code ec;
  // Without links in its own path, the folder is the only place the writer's link checks
  // have to guard.
  const fs::path root = fs::canonical(into, ec);
  if (ec) return std::unexpected("cannot use the unpack folder: " + ec.message());

  Reader reader(archive_read_new(), &archive_read_free);
  Writer writer(archive_write_disk_new(), &archive_write_free);
  if (!reader || !writer) return std::unexpected("cannot start unpacking");
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_filter_xz(reader.get());
  archive_read_support_filter_zstd(reader.get());
  // On top of this file's checks, the writer refuses to write through links or paths with "..";
  // EXTRACT_PERM applies the narrowed modes set below.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Read in blocks of 64 KiB (1 << 16).
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected("cannot open the archive: " + archive_error(reader.get()));

  std::size_t entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::unexpected("cannot read the archive: " + archive_error(reader.get()));
    auto rel = relative_entry_path(archive_entry_pathname(entry));
    if (!rel) return std::unexpected(rel.error());
    // Checked on the raw entry, before its path is rewritten.
    if (auto ok = check_entry(entry, *rel); !ok) return ok;
    // Counts checked entries, "./" included, so an archive holding only "./" is not treated as
    // empty.
    ++entries;
    if (rel->empty()) continue;  // the archive's "./": the folder itself

    const bool dir = archive_entry_filetype(entry) == AE_IFDIR;
    // No set-id or sticky bits, nothing writable by others; the owner can always replace it.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (dir ? 0700 : 0600));
    // An absolute path under the canonical root, so the writer does not depend on the current
    // folder.
    archive_entry_set_pathname(entry, (root / *rel).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return std::unexpected("cannot unpack " + rel->string() + ": " + archive_error(writer.get()));
    // Only regular files carry data; folders and links are complete once their header is written.
    if (archive_entry_filetype(entry) == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        // offset lets the writer place blocks with gaps, as a sparse file's blocks have.
        const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK)
          return std::unexpected("cannot read the archive: " + archive_error(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return std::unexpected("cannot unpack " + rel->string() + ": " + archive_error(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
      return std::unexpected("cannot unpack " + rel->string() + ": " + archive_error(writer.get()));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return std::unexpected("cannot finish unpacking: " + archive_error(writer.get()));
  // An archive with no entries at all leaves nothing to install.
  if (entries == 0) return std::unexpected("the archive is empty");
  // Links are checked only after all entries exist, since a link may lead through one written
  // later.
  return check_links(root);
}

}  // namespace velkora::plugins::updater
