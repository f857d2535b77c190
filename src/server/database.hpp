#pragma once
// The application data folder and the server's database in it.
#include <filesystem>
#include <string_view>

namespace velkora::server {

// The application data folder: home + "Library/Application Support" + identifier.
std::filesystem::path data_folder(const std::filesystem::path& home, std::string_view identifier);

// Gives the data folder its database `local.db`, a copy of `template_db`, unless it has one;
// removes copies that a killed launch left behind first. 0, or the error number of the copy.
int provide_database(const std::filesystem::path& data, const std::filesystem::path& template_db);

}  // namespace velkora::server
