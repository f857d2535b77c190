#pragma once
#include <filesystem>
#include <optional>

namespace velkora::util {

enum class HomeRule {
  NotEmpty,  // any non-empty value
  Absolute,  // only an absolute path
};

// The user's home folder: HOME when its value passes `rule`, else the password database's
// home directory for the real user id when that passes it; none otherwise.
std::optional<std::filesystem::path> home_folder(HomeRule rule = HomeRule::NotEmpty);

}  // namespace velkora::util
