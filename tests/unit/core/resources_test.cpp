/*
 * Tests the per-web-view resource tables that image, menu, tray and resources commands share. An
 * id from one page works only for pages of the same web view in the same application, and closing
 * a resource or the window releases it. A new table with an old label starts empty. The held
 * helper counts entries directly through core::Resources::of for a window label. Tray records come
 * from the fake menu backend and are read under its mutex, because the fake keeps them in a shared
 * list.
 */
#include "platform/core/resources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/fake/fake_menus.hpp"
#include "tests/unit/core/caller.hpp"

using namespace velkora;
using ::testing::HasSubstr;
using velkora::testing::Caller;
using Json = nlohmann::json;

namespace {

// Reads the count straight from the application's Resources, so it checks what commands registered
// without calling another command.
std::size_t held(const Caller& page, const std::string& label) {
  return core::Resources::of(page.app()).count(label);
}

}  // namespace

// page.open moves the Caller to a new window and page.use moves it back, so the same rid is tried
// from two web views.
TEST(Resources, APageReachesOnlyItsOwnWebViewsResources) {
  Caller page("res-a");
  const Json image = page.ok("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  auto a = page.window();
  page.open("res-b");
  // A rid held by another web view gets the exact message of one that never existed.
  EXPECT_EQ(page.error("image|size", {{"rid", image}}), "no resource with id " + image.dump());
  EXPECT_THAT(page.error("resources|close", {{"rid", image}}), HasSubstr("no resource"));
  page.use(a);
  EXPECT_EQ(page.ok("image|size", {{"rid", image}}), (Json{{"width", 1}, {"height", 1}}));

  // Ids are unique in the process, whichever web view holds them.
  page.use(page.open("res-c"));
  const Json other = page.ok("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  EXPECT_NE(other, image);
}

// One image gives a count of 1, and closing it brings the count to 0. After that, both reading and
// closing it again fail as a missing resource.
TEST(Resources, CloseReleasesOneResource) {
  Caller page("res-close");
  const Json image = page.ok("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(held(page, "res-close"), 1u);
  EXPECT_EQ(page.ok("resources|close", {{"rid", image}}), nullptr);
  EXPECT_EQ(held(page, "res-close"), 0u);
  EXPECT_THAT(page.error("image|rgba", {{"rid", image}}), HasSubstr("no resource"));
  EXPECT_THAT(page.error("resources|close", {{"rid", image}}), HasSubstr("no resource"));
  // A string rid and a rid of 0 are rejected as bad `rid` arguments, not looked up.
  EXPECT_THAT(page.error("resources|close", {{"rid", "1"}}), HasSubstr("`rid`"));
  EXPECT_THAT(page.error("resources|close", {{"rid", 0}}), HasSubstr("`rid`"));
}

TEST(Resources, GoWithThePagesWebViewAndNotBefore) {
  Caller page("res-gone");
  page.ok("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  const Json menu = page.ok("menu|new", {{"items", {{{"text", "A"}}, {{"text", "B"}}}}});
  const Json tray = page.ok("tray|new", {{"id", "res-gone-tray"}});
  // The record is kept outside the lock so its removed flag can still be read after the window has
  // gone.
  std::shared_ptr<shell::fake::TrayRecord> record;
  {
    std::lock_guard lock(shell::fake::menus().mutex);
    record = shell::fake::menus().trays.back();
  }
  EXPECT_EQ(held(page, "res-gone"), 5u);  // the image, the menu, its two items, the tray icon

  // A navigation keeps them: they belong to the web view, not to the document.
  page.window()->page_load("http://127.0.0.1:3000/other", shell::PageLoadEvent::Started);
  EXPECT_EQ(held(page, "res-gone"), 5u);

  // Closing the window empties its table at once and marks the tray icon removed in the fake
  // backend.
  page.window()->close();
  EXPECT_EQ(held(page, "res-gone"), 0u);
  {
    std::lock_guard lock(shell::fake::menus().mutex);
    EXPECT_TRUE(record->removed);
  }

  // A new window with the same label starts with an empty table, and the tray id is free again.
  page.open("res-gone");
  // The old menu rid is looked up in the fresh table and fails.
  EXPECT_THAT(page.error("menu|items", {{"rid", menu["rid"]}}), HasSubstr("no resource"));
  EXPECT_EQ(page.ok("tray|new", {{"id", "res-gone-tray"}})["id"], "res-gone-tray");
}

TEST(Resources, AClosedWindowGetsNoNewOnes) {
  Caller page("res-late");
  page.window()->close();
  EXPECT_THAT(page.error("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}),
              HasSubstr("closed"));
  EXPECT_EQ(held(page, "res-late"), 0u);
}

// Two Callers with the label "main" are separate applications, each with its own tables and tray
// ids.
TEST(Resources, TwoApplicationsInOneProcessShareNoTablesOrTrayIds) {
  Caller ours("main");
  Caller theirs("main");  // another application, its window labelled as ours
  const Json image = ours.ok("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(theirs.error("image|size", {{"rid", image}}), "no resource with id " + image.dump());
  EXPECT_THAT(theirs.error("resources|close", {{"rid", image}}), HasSubstr("no resource"));

  // A tray id is the application's: both may use one.
  EXPECT_EQ(ours.ok("tray|new", {{"id", "apart"}})["id"], "apart");
  EXPECT_EQ(theirs.ok("tray|new", {{"id", "apart"}})["id"], "apart");
  // Within one application a second tray with the same id is refused, whatever the other
  // application holds.
  EXPECT_THAT(theirs.error("tray|new", {{"id", "apart"}}), HasSubstr("already exists"));

  // ours holds the image and its tray icon (2); theirs holds only its tray icon (1).
  EXPECT_EQ(held(ours, "main"), 2u);
  EXPECT_EQ(held(theirs, "main"), 1u);
  ours.window()->close();
  EXPECT_EQ(held(ours, "main"), 0u);
  EXPECT_EQ(held(theirs, "main"), 1u);
  // Closing our window freed only our entries, so their tray id is still taken.
  EXPECT_THAT(theirs.error("tray|new", {{"id", "apart"}}), HasSubstr("already exists"));
}
