/*
 * Tests the tray commands against the fake menu backend. tray|new hands a spec to the fake, and
 * the resulting TrayRecord is read under the backend mutex. The spec's on_event callback is then
 * called directly, in place of the user acting on the icon. The first test takes one icon from
 * creation through every setter to removal and checks that a missing icon falls back to the
 * default window icon. The second lists the arguments and platform features the tray refuses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/fake/fake_menus.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/core/caller.hpp"

using namespace velkora;
using ::testing::HasSubstr;
using velkora::testing::Caller;
using Json = nlohmann::json;

namespace {

// Expects a tray to have been made already, since back() needs a non-empty list.
std::shared_ptr<shell::fake::TrayRecord> last_tray() {
  std::lock_guard lock(shell::fake::menus().mutex);
  return shell::fake::menus().trays.back();
}

// 2x1 pixels for the default window icon.
constexpr std::uint8_t kDefaultIcon[] = {9, 9, 9, 255, 8, 8, 8, 255};

}  // namespace

TEST(TrayCommands, MakeChangeAndRemoveAnIcon) {
  shell::AppContext context;
  // A default window icon is set so that clearing the icon has something to fall back to. It is 2
  // pixels wide, while the page's image is 1, which lets later checks tell the two apart.
  context.default_window_icon = {kDefaultIcon, 2, 1};
  Caller page("tray-page", std::move(context));
  velkora::testing::TempDir dir;
  const Json image = page.ok("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  // menu|new answers an object, and only its rid is passed as the tray's menu.
  const Json menu = page.ok("menu|new", {{"items", {{{"text", "Show"}}}}})["rid"];
  // handler is the page's callback number, and events from the icon come back under it.
  const Json made = page.ok("tray|new", {{"id", "status"},
                                         {"icon", image},
                                         {"menu", menu},
                                         {"title", "Ready"},
                                         {"temp_dir_path", dir.path().string()},
                                         {"handler", 4}});
  EXPECT_EQ(made["id"], "status");
  auto record = last_tray();
  {
    std::lock_guard lock(shell::fake::menus().mutex);
    EXPECT_EQ(record->spec.id, "status");
    EXPECT_EQ(record->spec.icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(record->spec.title, "Ready");
    EXPECT_EQ(record->spec.temp_dir, dir.path());
    EXPECT_NE(record->spec.menu, nullptr);
  }
  // What the user does to the icon reaches the page's callback, with the icon's id.
  record->spec.on_event({{"type", "scroll"}, {"delta", 1}, {"direction", "up"}});
  // The single callback carries the page's document, handler 4 and the event with the tray's id
  // added.
  EXPECT_THAT(page.window()->callbacks(),
              ::testing::ElementsAre(shell::fake::FakeWindow::Callback{
                  page.window()->document(),
                  4,
                  {{"delta", 1}, {"direction", "up"}, {"id", "status"}, {"type", "scroll"}}}));
  // A later page in the window hears nothing of the icon its predecessor made.
  page.window()->page_load("http://127.0.0.1:3000/other", shell::PageLoadEvent::Started);
  // The count stays at 1 after the page load, so this click went nowhere.
  record->spec.on_event({{"type", "click"}});
  EXPECT_EQ(page.window()->callbacks().size(), 1u);

  const Json rid = made["rid"];
  // get_by_id answers the rid of a known id and null for any other.
  EXPECT_EQ(page.ok("tray|get_by_id", {{"id", "status"}}), rid);
  EXPECT_EQ(page.ok("tray|get_by_id", {{"id", "other"}}), nullptr);
  // A null argument clears the field it names.
  page.ok("tray|set_title", {{"rid", rid}, {"title", nullptr}});
  page.ok("tray|set_visible", {{"rid", rid}, {"visible", false}});
  page.ok("tray|set_menu", {{"rid", rid}, {"menu", nullptr}});
  // Null here also falls back to the default icon, but the next call sets the page's image again,
  // which is why the check below sees width 1.
  page.ok("tray|set_icon", {{"rid", rid}, {"icon", nullptr}});
  page.ok("tray|set_icon_as_template", {{"rid", rid}, {"as_template", true}});
  page.ok("tray|set_icon_with_as_template", {{"rid", rid}, {"icon", image}, {"as_template", false}});
  page.ok("tray|set_temp_dir_path", {{"rid", rid}, {"path", nullptr}});
  // Only true is accepted for this platform; false is refused in the next test.
  page.ok("tray|set_show_menu_on_left_click", {{"rid", rid}, {"show", true}});
  // A null tooltip is accepted, while a string is refused as unsupported.
  page.ok("tray|set_tooltip", {{"rid", rid}, {"tooltip", nullptr}});
  {
    std::lock_guard lock(shell::fake::menus().mutex);
    EXPECT_EQ(record->spec.title, std::nullopt);
    EXPECT_FALSE(record->visible);
    EXPECT_EQ(record->spec.menu, nullptr);
    EXPECT_EQ(record->spec.icon->width, 1u);  // set again with the page's image
    EXPECT_EQ(record->spec.temp_dir, std::nullopt);
  }
  page.ok("tray|set_icon", {{"rid", rid}, {"icon", nullptr}});
  {
    std::lock_guard lock(shell::fake::menus().mutex);
    EXPECT_EQ(record->spec.icon->width, 2u);  // none given: the default window icon
  }

  // remove_by_id answers null and marks the record removed.
  EXPECT_EQ(page.ok("tray|remove_by_id", {{"id", "status"}}), nullptr);
  {
    std::lock_guard lock(shell::fake::menus().mutex);
    EXPECT_TRUE(record->removed);
  }
  EXPECT_EQ(page.ok("tray|get_by_id", {{"id", "status"}}), nullptr);
  // After removal the id is unknown both to get_by_id and to a second remove_by_id.
  EXPECT_THAT(page.error("tray|remove_by_id", {{"id", "status"}}), HasSubstr("no tray icon"));
}

TEST(TrayCommands, RefuseWhatTheTrayCannotDo) {
  Caller page("tray-refusals");
  const Json rid = page.ok("tray|new", {{"id", "refusals"}})["rid"];
  EXPECT_THAT(page.error("tray|new", {{"id", "refusals"}}), HasSubstr("already exists"));
  // Without an id, tray|new makes up a fresh one rather than colliding with "refusals".
  EXPECT_NE(page.ok("tray|new")["id"], "refusals");  // a fresh id when none is given
  // The tooltip refusal is checked word for word, for the setter and for tray|new alike.
  EXPECT_EQ(page.error("tray|set_tooltip", {{"rid", rid}, {"tooltip", "hi"}}),
            "tray tooltips are not supported on this platform");
  EXPECT_THAT(page.error("tray|new", {{"tooltip", "hi"}}), HasSubstr("tooltips are not supported"));
  EXPECT_THAT(page.error("tray|set_show_menu_on_left_click", {{"rid", rid}, {"show", false}}),
              HasSubstr("not supported"));
  // A temp dir path must be absolute and must name an existing folder, and each rule has its own
  // message.
  EXPECT_THAT(page.error("tray|set_temp_dir_path", {{"rid", rid}, {"path", "relative/dir"}}),
              HasSubstr("absolute"));
  EXPECT_THAT(page.error("tray|set_temp_dir_path", {{"rid", rid}, {"path", "/no/such/folder"}}),
              HasSubstr("not a folder"));
  EXPECT_THAT(page.error("tray|set_icon_as_template", {{"rid", rid}}), HasSubstr("`as_template`"));
  // A menu item rid is refused where a menu is wanted, and as a target of tray setters, so each
  // rid is checked for its kind as well as its existence.
  const Json item = page.ok("menu|new", {{"kind", "item"}, {"text", "x"}})["rid"];
  EXPECT_THAT(page.error("tray|set_menu", {{"rid", rid}, {"menu", item}}), HasSubstr("not a menu"));
  EXPECT_THAT(page.error("tray|set_visible", {{"rid", item}, {"visible", true}}),
              HasSubstr("not a tray icon"));
}
