#pragma once
// A private X display for tests that open windows, and a private home for processes that run
// a web view, so that nothing touches the real display or the real home folder.
#include <sys/types.h>

#include <map>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace velkora::testing {

// Xvfb on a display number that the server picks itself (-displayfd), so tests side by side
// never collide. The constructor returns once the server accepts connections (bounded wait)
// and throws when it doesn't; the destructor stops and reaps it.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(int width = 1440, int height = 960);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // The value for DISPLAY, e.g. ":93".
  const std::string& name() const { return name_; }
  // Kills the X server at once, as a crash of the display would, and reaps it.
  void kill_now();

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR in a folder of
// their own, removed at the end.
class IsolatedHome {
 public:
  IsolatedHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  // The variables to give a child process, the display's included.
  std::map<std::string, std::string> environment(const VirtualDisplay& display) const;

 private:
  TempDir dir_;
};

}  // namespace velkora::testing
