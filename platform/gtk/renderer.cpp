#include "platform/gtk/renderer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

extern char** environ;

namespace velkora::shell::gtk {
namespace {

// The variables by which a user picks the DMA-BUF renderer's behaviour or its device.
constexpr std::string_view kDmabufVariables[] = {
    "WEBKIT_DISABLE_DMABUF_RENDERER",     "WEBKIT_FORCE_DMABUF_RENDERER",  "WEBKIT_DMABUF_RENDERER_FORCE_SHM",
    "WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "WEBKIT_WEB_RENDER_DEVICE_FILE",
};

bool any_set(const std::set<std::string>& user_variables, std::span<const std::string_view> names) {
  for (auto name : names)
    if (user_variables.contains(std::string(name))) return true;
  return false;
}

}  // namespace

RendererChoice choose_renderer(const RenderMachine& machine, const std::set<std::string>& user_variables) {
  RendererChoice choice;
  // Without a render node the DMA-BUF renderer has no GPU buffers to share: under Xvfb it put the
  // first page on screen about a second after the page's load event, and the web processes took
  // some 90 MiB more. The older renderer shows the page as it loads. Turning hardware acceleration
  // off, or Skia's CPU rendering, gained nothing beyond that: WebKit keeps its own policy there.
  if (!machine.render_node && !any_set(user_variables, kDmabufVariables))
    choice.environment.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  return choice;
}

RenderMachine probe_render_machine(const std::filesystem::path& dri) {
  RenderMachine machine;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    const int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    ::close(fd);
    machine.render_node = true;
    break;
  }
  return machine;
}

std::set<std::string> user_webkit_variables() {
  std::set<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("WEBKIT_")) continue;
    names.emplace(text.substr(0, text.find('=')));
  }
  return names;
}

const RendererChoice& renderer_for_this_machine() {
  static const RendererChoice choice = [] {
    RendererChoice chosen = choose_renderer(probe_render_machine(), user_webkit_variables());
    for (const auto& [name, value] : chosen.environment) ::setenv(name.c_str(), value.c_str(), 0);
    return chosen;
  }();
  return choice;
}

}  // namespace velkora::shell::gtk
