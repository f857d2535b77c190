#pragma once
// How the web views draw on this machine. Chosen once per process, before the first web view
// exists: WebKit reads its rendering variables when it first sets up drawing and again in every
// web process it starts, which inherits our environment.
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velkora::shell::gtk {

// What the machine offers the renderer.
struct RenderMachine {
  // A DRM render node (/dev/dri/renderD*) that this process can open for reading and writing.
  bool render_node = false;
};

struct RendererChoice {
  // Variables to put in our own environment; never one that the user has set.
  std::vector<std::pair<std::string, std::string>> environment;
  friend bool operator==(const RendererChoice&, const RendererChoice&) = default;
};

// Pure. `user_variables` names the WEBKIT_* variables present in the user's environment, whatever
// their values: a variable the user set about an aspect leaves that aspect to WebKit.
RendererChoice choose_renderer(const RenderMachine& machine, const std::set<std::string>& user_variables);

// The machine and the user's variables as they are now. `dri` is where the DRM device nodes live.
RenderMachine probe_render_machine(const std::filesystem::path& dri = "/dev/dri");
std::set<std::string> user_webkit_variables();

// Decides once per process (the first call) and puts the choice's variables in the environment;
// later calls return the same choice. Call on the main thread before any web view exists.
const RendererChoice& renderer_for_this_machine();

}  // namespace velkora::shell::gtk
