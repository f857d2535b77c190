/*
 * Checks how the GTK shell sets up WebKit's renderer: choose_renderer turns a probed RenderMachine
 * and the names of environment variables the user has set into a set of variables to apply.
 * probe_render_machine looks for an openable render node in a given directory. The table shows the
 * dmabuf renderer is turned off only when no render node exists and the user set none of the
 * listed WebKit renderer variables.
 */
#include "platform/gtk/renderer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/support/temp_dir.hpp"

using velkora::shell::gtk::choose_renderer;
using velkora::shell::gtk::probe_render_machine;
using velkora::shell::gtk::RendererChoice;
using velkora::shell::gtk::RenderMachine;

namespace {

// One table row: whether a render node exists, which variable names are already set, and the
// choice expected.
struct Case {
  const char* name;
  bool render_node;
  std::set<std::string> user_variables;
  RendererChoice expected;
};

// No variables: WebKit decides on its own.
const RendererChoice kLeftToWebKit{};
const RendererChoice kNoDmabuf{{{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}};

}  // namespace

TEST(RendererChoice, FollowsTheRenderNodeUnlessTheUserChoseThemselves) {
  const Case cases[] = {
      {"render node, nothing set", true, {}, kLeftToWebKit},
      {"no render node, nothing set", false, {}, kNoDmabuf},
      {"no render node, unrelated variable", false, {"WEBKIT_INSPECTOR_SERVER"}, kNoDmabuf},
      {"no render node, user disabled it", false, {"WEBKIT_DISABLE_DMABUF_RENDERER"}, kLeftToWebKit},
      {"no render node, user forced it", false, {"WEBKIT_FORCE_DMABUF_RENDERER"}, kLeftToWebKit},
      {"no render node, user forced shared memory",
       false,
       {"WEBKIT_DMABUF_RENDERER_FORCE_SHM"},
       kLeftToWebKit},
      {"no render node, user named a device", false, {"WEBKIT_WEB_RENDER_DEVICE_FILE"}, kLeftToWebKit},
      {"render node, user disabled it", true, {"WEBKIT_DISABLE_DMABUF_RENDERER"}, kLeftToWebKit},
  };
  // The machine is built from the render-node flag alone, so the probe is not involved here.
  for (const auto& c : cases)
    EXPECT_EQ(choose_renderer(RenderMachine{c.render_node}, c.user_variables), c.expected) << c.name;
}

TEST(RendererChoice, OnlyAnOpenableRenderNodeCounts) {
  velkora::testing::TempDir dri;
  // A directory that does not exist gives false, not an error.
  EXPECT_FALSE(probe_render_machine(dri.path() / "missing").render_node);
  std::ofstream(dri.path() / "card0").put('\n');                 // a display node, not a render node
  std::filesystem::create_directory(dri.path() / "renderD129");  // cannot be opened for writing
  EXPECT_FALSE(probe_render_machine(dri.path()).render_node);
  std::ofstream(dri.path() / "renderD128").put('\n');
  // A plain file whose name looks like a render node is enough. The probe goes by name and by
  // whether the entry opens for writing, not by device type.
  EXPECT_TRUE(probe_render_machine(dri.path()).render_node);
}
