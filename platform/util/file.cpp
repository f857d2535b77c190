/*
 * Reads a whole file as raw bytes and returns it only when reading did not fail and all of it is
 * valid UTF-8.
 */
#include "platform/util/file.hpp"

#include <fstream>
#include <iterator>

#include "platform/util/text.hpp"

namespace velkora::util {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(data)) return std::nullopt;
  return data;
}

}  // namespace velkora::util
