#pragma once
// What the opener hands its work to: the desktop's default handlers and file manager. Tests put
// a recording stand-in in its place; the application uses the desktop's.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace velkora::plugins {

class SystemHandler {
 public:
  virtual ~SystemHandler() = default;
  // Opens `url` with the default handler for its scheme; no shell is involved.
  virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
  // Shows the existing item `path` selected in the file manager, or else opens its folder.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// The desktop's handlers: GIO's default application for a URI, and the FileManager1 D-Bus
// interface on the session bus.
std::shared_ptr<SystemHandler> make_desktop_handler();

}  // namespace velkora::plugins
