#pragma once
// Configuration record and package information carried by the application context.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace velkora::shell {

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  // Plugin name -> its configuration section.
  std::map<std::string, nlohmann::json> plugins;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

}  // namespace velkora::shell
