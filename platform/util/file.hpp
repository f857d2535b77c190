#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace velkora::util {

// The whole file at `path` when it can be read and is valid UTF-8 as a whole.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace velkora::util
