#pragma once
// Unpacks a release archive (tar, optionally gzip-, bzip2-, xz- or zstd-compressed) into a
// folder, refusing any entry that would land outside it.
#include <expected>
#include <filesystem>
#include <string>

namespace velkora::plugins::updater {

// `into` must be an existing, empty folder. Entries are regular files, folders and symbolic
// links with relative paths; absolute paths, ".." components, hard links, other file types and
// symbolic links that resolve outside `into` are refused. On failure `into` may hold part of
// the archive and is the caller's to remove.
std::expected<void, std::string> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& into);

}  // namespace velkora::plugins::updater
