#pragma once
// A throw-away application bundle whose server is the scripted health fixture, listening on
// a port of the test's own, and a HOME of its own.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::testing {

class TestBundle {
 public:
  explicit TestBundle(const std::string& mode, std::uint16_t port = free_port(),
                      const std::string& extra_env = "")
      : port_(port) {
    const auto standalone = resources() / "standalone";
    std::filesystem::create_directories(resources());
    std::filesystem::copy_file(VELKORA_NODE_SHIM, resources() / "node");
    ::chmod((resources() / "node").c_str(), 0644);  // the launch must make it executable
    std::filesystem::create_directories(standalone);
    std::filesystem::copy_file(std::filesystem::path(VELKORA_FIXTURES_DIR) / "servers/health.js",
                               standalone / "server.js");
    write_file(standalone / "template.db", "template database");
    write_file(standalone / "qel-public.env",
               "# test bundle\nPORT=" + std::to_string(port) + "\nMODE=" + mode + "\n" + extra_env);
    std::filesystem::create_directories(home());
    env_.set("HOME", home().string());
  }

  std::filesystem::path resources() const { return dir_.path() / "Velkora.app/Contents/Resources"; }
  std::filesystem::path script() const { return resources() / "standalone/server.js"; }
  std::filesystem::path home() const { return dir_.path() / "home dir"; }
  std::filesystem::path data() const { return home() / "Library/Application Support" / identifier(); }
  std::string identifier() const { return "app.velkora.test"; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  // Changes to the environment that last as long as the bundle.
  ScopedEnv& env() { return env_; }

 private:
  // After the folder: HOME is put back before the folder it names goes.
  TempDir dir_;
  ScopedEnv env_;
  std::uint16_t port_;
};

}  // namespace velkora::testing
