/*
 * Tests the menu commands a page calls: building trees from inline items and existing resources,
 * reading and changing item state, and rearranging items. It also checks refusals for wrong kinds,
 * cycles, items already placed elsewhere and nesting past 32 levels. Helpers reach the shell
 * MenuNode behind a resource id, so tests can walk the tree, activate items and read accelerators
 * as the backend holds them. Further tests cover accelerator translation, page callbacks on
 * activation, the Quit item, the default menu's single definition, per-backend change
 * subscriptions, and the requests the fake menu backend records for window menus and popups.
 */
#include "platform/core/menu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/shell/fake/fake_menus.hpp"
#include "tests/unit/core/caller.hpp"

using namespace velkora;
using ::testing::HasSubstr;
using velkora::testing::Caller;
using Json = nlohmann::json;

namespace {

// Looks the rid up in the page's resources through a throwaway menu|get invocation from the same
// window, and answers the node it holds, or null when the rid is not a menu resource.
std::shared_ptr<shell::MenuNode> node_of(const Caller& page, const Json& rid) {
  velkora::testing::TestInvoke call(page.app(), "plugin:menu|get");
  call.from(shell::Window(page.window()));
  auto found = core::Resources::of(call.invoke())
                   .find_as<core::MenuResource>(call.invoke(), rid.get<core::Rid>(), "a menu");
  return found ? (*found)->node() : nullptr;
}

// Collects each item's id in order; every item must carry a string id.
std::vector<std::string> ids(const Json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["id"].get<std::string>());
  return out;
}

}  // namespace

// Inline items, predefined items and nested submenus all become resources of the page; append,
// prepend and insert then take either new descriptions or existing rids.
TEST(MenuCommands, BuildAndRearrangeAMenuOfItems) {
  Caller page;
  const Json menu = page.ok(
      "menu|new", {{"items",
                    {{{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}},
                     {{"kind", "predefined"}, {"item", "separator"}},
                     {{"id", "file"}, {"text", "File"}, {"items", {{{"id", "save"}, {"text", "Save"}}}}}}}});
  ASSERT_TRUE(menu.contains("rid"));
  const Json rid = menu["rid"];
  Json items = page.ok("menu|items", {{"rid", rid}});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "open");
  EXPECT_EQ(items[1]["kind"], "predefined");
  EXPECT_EQ(items[2]["kind"], "submenu");
  // The separator has no id of the page's: the one it was given must stay its own.
  const Json separator = items[1]["id"];
  ASSERT_TRUE(separator.is_string() && !separator.get<std::string>().empty()) << separator;

  // Items made inline are the page's resources too.
  EXPECT_EQ(page.ok("menu|text", {{"rid", items[0]["rid"]}}), "Open");
  const Json save = page.ok("menu|get", {{"rid", rid}, {"id", "save"}});
  EXPECT_EQ(save["id"], "save");
  // An id found nowhere in the tree answers null rather than an error.
  EXPECT_EQ(page.ok("menu|get", {{"rid", rid}, {"id", "nothing"}}), nullptr);

  const Json quit = page.ok("menu|new", {{"kind", "item"}, {"id", "quit"}, {"text", "Quit"}});
  page.ok("menu|append", {{"rid", rid}, {"items", {{"rid", quit["rid"]}}}});
  page.ok("menu|prepend", {{"rid", rid}, {"items", {{"id", "first"}, {"text", "First"}}}});
  page.ok(
      "menu|insert",
      {{"rid", rid}, {"position", 2}, {"items", {{{"kind", "check"}, {"id", "wrap"}, {"checked", true}}}}});
  items = page.ok("menu|items", {{"rid", rid}});
  // After the append and prepend, the list is first, open, separator, file, quit, so inserting at
  // 2 puts wrap just before the separator.
  EXPECT_THAT(ids(items), ::testing::ElementsAre("first", "open", "wrap", separator, "file", "quit"));

  page.ok("menu|remove", {{"rid", rid}, {"item", quit["rid"]}});
  // remove_at answers the removed item; a position past the end answers null, while insert past
  // the end fails below.
  EXPECT_EQ(page.ok("menu|remove_at", {{"rid", rid}, {"position", 0}})["id"], "first");
  EXPECT_EQ(page.ok("menu|remove_at", {{"rid", rid}, {"position", 99}}), nullptr);
  EXPECT_THAT(ids(page.ok("menu|items", {{"rid", rid}})),
              ::testing::ElementsAre("open", "wrap", separator, "file"));
  // quit was already removed, so removing it again is refused.
  EXPECT_THAT(page.error("menu|remove", {{"rid", rid}, {"item", quit["rid"]}}),
              HasSubstr("not in this menu"));
  // Four items remain, so position 9 is past the end.
  EXPECT_THAT(page.error("menu|insert", {{"rid", rid}, {"position", 9}, {"items", {{"rid", quit["rid"]}}}}),
              HasSubstr("past the end"));
}

// Each kind keeps only the state it supports: check items have checked, text, enabled and
// accelerator, and icon items hold an image's pixels; asking a kind for state it lacks fails with
// a message naming that state.
TEST(MenuCommands, ItemStateReadsBackAndIsRefusedWhereItMeansNothing) {
  Caller page;
  const Json check = page.ok("menu|new", {{"kind", "check"}, {"text", "Wrap"}})["rid"];
  EXPECT_EQ(page.ok("menu|is_checked", {{"rid", check}}), false);
  page.ok("menu|set_checked", {{"rid", check}, {"checked", true}});
  EXPECT_EQ(page.ok("menu|is_checked", {{"rid", check}}), true);
  page.ok("menu|set_text", {{"rid", check}, {"text", "Soft wrap"}});
  EXPECT_EQ(page.ok("menu|text", {{"rid", check}}), "Soft wrap");
  EXPECT_EQ(page.ok("menu|is_enabled", {{"rid", check}}), true);
  page.ok("menu|set_enabled", {{"rid", check}, {"enabled", false}});
  EXPECT_EQ(page.ok("menu|is_enabled", {{"rid", check}}), false);
  page.ok("menu|set_accelerator", {{"rid", check}, {"accelerator", "Ctrl+Shift+W"}});
  // The accelerator is stored already translated to the backend's form, and null clears it.
  EXPECT_EQ(node_of(page, check)->native_accelerator(), "<Control><Shift>w");
  page.ok("menu|set_accelerator", {{"rid", check}, {"accelerator", nullptr}});
  EXPECT_EQ(node_of(page, check)->native_accelerator(), std::nullopt);

  // A 1x1 image needs exactly four RGBA bytes.
  const Json image = page.ok("image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  const Json icon = page.ok("menu|new", {{"kind", "icon"}, {"text", "Pic"}, {"icon", image}})["rid"];
  EXPECT_EQ(node_of(page, icon)->icon()->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  page.ok("menu|set_icon", {{"rid", icon}, {"icon", nullptr}});
  EXPECT_EQ(node_of(page, icon)->icon(), nullptr);

  const Json menu = page.ok("menu|new")["rid"];
  const Json item = page.ok("menu|new", {{"kind", "item"}, {"text", "x"}})["rid"];
  EXPECT_THAT(page.error("menu|is_checked", {{"rid", item}}), HasSubstr("no checked state"));
  EXPECT_THAT(page.error("menu|set_icon", {{"rid", item}, {"icon", image}}), HasSubstr("no icon"));
  EXPECT_THAT(page.error("menu|text", {{"rid", menu}}), HasSubstr("no text"));
  EXPECT_THAT(page.error("menu|append", {{"rid", item}, {"items", {{"text", "y"}}}}),
              HasSubstr("holds no items"));
  EXPECT_THAT(page.error("menu|set_accelerator", {{"rid", item}, {"accelerator", "Hyper+Q"}}),
              HasSubstr("Hyper"));
  // An image rid given where a menu is expected is refused, with its kind named.
  EXPECT_THAT(page.error("menu|set_text", {{"rid", image}, {"text", "x"}}),
              HasSubstr("(image) is not a menu"));
  EXPECT_THAT(page.error("menu|new", {{"kind", "predefined"}, {"item", "launch"}}), HasSubstr("launch"));
  EXPECT_THAT(page.error("menu|new", {{"kind", "widget"}}), HasSubstr("`kind`"));
}

// An append that would close a cycle is refused, whether inner would take outer or outer would
// take itself, and a plain menu cannot be placed as an item at all.
TEST(MenuCommands, AMenuCannotHoldItselfOrAnotherMenu) {
  Caller page;
  const Json outer = page.ok("menu|new", {{"kind", "submenu"}, {"text", "Outer"}})["rid"];
  const Json inner = page.ok("menu|new", {{"kind", "submenu"}, {"text", "Inner"}})["rid"];
  page.ok("menu|append", {{"rid", outer}, {"items", {{"rid", inner}}}});
  EXPECT_THAT(page.error("menu|append", {{"rid", inner}, {"items", {{"rid", outer}}}}), HasSubstr("itself"));
  EXPECT_THAT(page.error("menu|append", {{"rid", outer}, {"items", {{"rid", outer}}}}), HasSubstr("itself"));
  const Json menu = page.ok("menu|new")["rid"];
  EXPECT_THAT(page.error("menu|append", {{"rid", outer}, {"items", {{"rid", menu}}}}),
              HasSubstr("a menu cannot"));
}

// Every place in the tree below `node`, counted by walking it as the backend does.
std::size_t places_below(const shell::MenuNode& node) {
  // Each child counts once plus everything below it, so a node reachable through two parents would
  // be counted twice.
  std::size_t count = 0;
  for (const auto& child : node.children()) count += 1 + places_below(*child);
  return count;
}

// Each level tries to take the previous submenu twice, then once more after it is placed, and both
// are refused; the 25 submenus thus give exactly 25 places instead of doubling per level.
TEST(MenuCommands, AnItemIsInOneMenuSoATreeHasNoMorePlacesThanNodes) {
  Caller page;
  // Each submenu taking the one before twice would double the tree at every level.
  Json previous = page.ok("menu|new", {{"kind", "submenu"}, {"id", "level-0"}, {"text", "0"}})["rid"];
  for (int level = 1; level <= 24; ++level) {
    const std::string id = "level-" + std::to_string(level);
    EXPECT_THAT(page.error("menu|new", {{"kind", "submenu"},
                                        {"text", id},
                                        {"items", {{{"rid", previous}}, {{"rid", previous}}}}}),
                HasSubstr("already in a menu"))
        << level;
    const Json next = page.ok("menu|new", {{"kind", "submenu"}, {"id", id}, {"text", id}})["rid"];
    page.ok("menu|append", {{"rid", next}, {"items", {{{"rid", previous}}}}});
    EXPECT_THAT(page.error("menu|append", {{"rid", next}, {"items", {{{"rid", previous}}}}}),
                HasSubstr("already in a menu"))
        << level;
    previous = next;
  }
  const Json menu = page.ok("menu|new", {{"items", {{{"rid", previous}}}}})["rid"];
  // Levels 0 through 24 under the root: one place per submenu, 25 in all.
  EXPECT_EQ(places_below(*node_of(page, menu)), 25u);
  EXPECT_EQ(page.ok("menu|get", {{"rid", menu}, {"id", "level-0"}})["id"], "level-0");

  // Taken out of one menu, an item may go into another; a refused call adds none of its items.
  const Json other = page.ok("menu|new")["rid"];
  const Json loose = page.ok("menu|new", {{"kind", "item"}, {"id", "loose"}})["rid"];
  // loose is free but previous is still in menu, so the whole call fails and other stays empty.
  EXPECT_THAT(page.error("menu|append", {{"rid", other}, {"items", {{{"rid", loose}}, {{"rid", previous}}}}}),
              HasSubstr("already in a menu"));
  EXPECT_EQ(page.ok("menu|items", {{"rid", other}}), Json::array());
  // Once removed from menu, previous may go into other.
  page.ok("menu|remove", {{"rid", menu}, {"item", previous}});
  page.ok("menu|append", {{"rid", other}, {"items", {{{"rid", loose}}, {{"rid", previous}}}}});
  EXPECT_EQ(page.ok("menu|remove_at", {{"rid", other}, {"position", 0}})["id"], "loose");
  // Removing loose from other by position frees it to go into menu.
  page.ok("menu|append", {{"rid", menu}, {"items", {{{"rid", loose}}}}});

  // An item whose menu is gone is free again.
  const Json holder = page.ok("menu|new", {{"items", {{{"kind", "item"}, {"id", "kept"}}}}});
  const Json kept = page.ok("menu|get", {{"rid", holder["rid"]}, {"id", "kept"}})["rid"];
  // Closing the holder's resource frees kept, so other accepts it.
  page.ok("resources|close", {{"rid", holder["rid"]}});
  page.ok("menu|append", {{"rid", other}, {"items", {{{"rid", kept}}}}});
}

// The bound counts levels from the top menu down, checked whichever side is joined last, so chains
// that fit alone are refused once their joined depth exceeds it.
TEST(MenuCommands, ItemsNestAtMostThirtyTwoLevelsHoweverTheTreeIsJoined) {
  Caller page;
  // Two chains of submenus, each within the bound on its own.
  const auto chain = [&](int levels) {
    // Makes a top submenu and levels - 1 more, each under the one before, and answers the top and
    // the deepest.
    const Json top = page.ok("menu|new", {{"kind", "submenu"}, {"text", "top"}})["rid"];
    Json bottom = top;
    for (int i = 1; i < levels; ++i) {
      const Json next = page.ok("menu|new", {{"kind", "submenu"}, {"text", "sub"}})["rid"];
      page.ok("menu|append", {{"rid", bottom}, {"items", {{{"rid", next}}}}});
      bottom = next;
    }
    return std::pair(top, bottom);
  };
  const Json menu = page.ok("menu|new")["rid"];
  const auto [upper_top, upper_bottom] = chain(20);
  page.ok("menu|append", {{"rid", menu}, {"items", {{{"rid", upper_top}}}}});
  // Under menu, 20 submenus plus 13 more would be 33 levels.
  const auto [lower_top, lower_bottom] = chain(13);
  // 20 levels, then 13 more below them: one too many, whichever end is joined last.
  EXPECT_THAT(page.error("menu|append", {{"rid", upper_bottom}, {"items", {{{"rid", lower_top}}}}}),
              HasSubstr("nest too deeply"));
  // Detached from menu, the 33-submenu chain is accepted; the refusal comes only when it would
  // hang under menu again.
  page.ok("menu|remove", {{"rid", menu}, {"item", upper_top}});
  page.ok("menu|append", {{"rid", upper_bottom}, {"items", {{{"rid", lower_top}}}}});
  EXPECT_THAT(page.error("menu|append", {{"rid", menu}, {"items", {{{"rid", upper_top}}}}}),
              HasSubstr("nest too deeply"));
  // Nothing can go below the deepest level of a chain that is at the bound on its own.
  const Json last = page.ok("menu|new", {{"kind", "item"}, {"text", "x"}})["rid"];
  EXPECT_THAT(page.error("menu|append", {{"rid", lower_bottom}, {"items", {{{"rid", last}}}}}),
              HasSubstr("nest too deeply"));
  // A shorter lower chain lets the whole in.
  page.ok("menu|remove_at", {{"rid", upper_bottom}, {"position", 0}});
  // 20 + 12 = 32 submenus under menu reach the bound exactly, and places_below counts all 32.
  const auto [short_top, short_bottom] = chain(12);
  page.ok("menu|append", {{"rid", upper_bottom}, {"items", {{{"rid", short_top}}}}});
  page.ok("menu|append", {{"rid", menu}, {"items", {{{"rid", upper_top}}}}});
  EXPECT_EQ(places_below(*node_of(page, menu)), 32u);
}

// Names are case-insensitive and repeated modifiers collapse; CmdOrCtrl and Option become Control
// and Alt, and symbols and arrows take the backend's key names. Empty text, a missing or unknown
// key, an unknown modifier, F25 and modifiers alone are refused.
TEST(Accelerators, TranslateToTheBackendsKeyNames) {
  const std::pair<const char*, const char*> good[] = {
      {"CmdOrCtrl+Q", "<Control>q"}, {"CommandOrControl+Shift+S", "<Control><Shift>s"},
      {"Alt+F4", "<Alt>F4"},         {"Super+Space", "<Super>space"},
      {"Ctrl++", "<Control>plus"},   {"Shift+ArrowUp", "<Shift>Up"},
      {"Ctrl+,", "<Control>comma"},  {"F12", "F12"},
      {"ctrl+ctrl+a", "<Control>a"}, {"Option+Enter", "<Alt>Return"},
  };
  for (const auto& [text, native] : good) EXPECT_EQ(shell::parse_accelerator(text), native) << text;
  for (const char* bad : {"", "Ctrl+", "Ctrl+Nope", "Hyper+A", "F25", "Ctrl+Shift"})
    EXPECT_FALSE(shell::parse_accelerator(bad).has_value()) << bad;
}

// Items without their own handler use the menu's 7, a check item reports its new state through its
// own 9, and predefined items call no page callback; callbacks go to the document that made the
// menu.
TEST(MenuCommands, APickedItemRunsThePageCallbackItWasMadeWith) {
  Caller page;
  const Json menu = page.ok("menu|new", {{"handler", 7},
                                         {"items",
                                          {{{"id", "save"}, {"text", "Save"}},
                                           {{"id", "wrap"}, {"kind", "check"}, {"handler", 9}},
                                           {{"kind", "predefined"}, {"item", "copy"}}}}});
  auto root = node_of(page, menu["rid"]);
  auto children = root->children();
  children[0]->activate();
  children[1]->activate(true);  // the user ticked it
  children[2]->activate();      // the shell's own item: no page callback
  const auto document = page.window()->document();
  using Callback = shell::fake::FakeWindow::Callback;
  EXPECT_THAT(page.window()->callbacks(),
              ::testing::ElementsAre(Callback{document, 7, {{"id", "save"}}},
                                     Callback{document, 9, {{"checked", true}, {"id", "wrap"}}}));
  // The menu stays with the window, but its clicks no longer reach the page that replaced the maker.
  page.window()->page_load("http://127.0.0.1:3000/other", shell::PageLoadEvent::Started);
  // After another page starts loading, activating items still changes their state but reaches no
  // page callback.
  children[0]->activate();
  EXPECT_EQ(page.window()->callbacks().size(), 2u);
  EXPECT_TRUE(children[1]->checked());

  // A handler must be a numeric callback id, so a string is refused.
  EXPECT_THAT(page.error("menu|new", {{"handler", "x"}}), HasSubstr("callback id"));
}

// Activating the default menu's Quit item sets the backend's exit code to 0, replacing the 3 set
// before.
TEST(MenuCommands, TheQuitItemEndsTheApplication) {
  Caller page;
  page.backend().exit_code = 3;
  const Json menu = page.ok("menu|create_default");
  auto app_menu = node_of(page, menu["rid"])->children().at(0);
  auto quit = app_menu->children().at(0);
  EXPECT_EQ(quit->predefined(), shell::PredefinedItem::Quit);
  quit->activate();
  EXPECT_EQ(page.backend().exit_code, 0);
}

// The shell's default bar and the page's copy of it come from one definition; the page's has
// plain texts and leaves the keys to the shell's.
TEST(MenuCommands, TheDefaultMenuIsOneDefinitionAndThePagesCopyHasPlainTexts) {
  // The native bar carries mnemonics: underscores in the app name are doubled so they show
  // literally, and an empty name falls back to Application.
  const auto bar = shell::default_menu("My_App");
  // Each line is submenu>item then the native accelerator, or '-' when there is none.
  const auto describe = [](const shell::MenuNode& node) {
    std::vector<std::string> out;
    for (const auto& submenu : node.children())
      for (const auto& item : submenu->children())
        out.push_back(submenu->text() + ">" + item->text() + " " + item->native_accelerator().value_or("-"));
    return out;
  };
  EXPECT_THAT(describe(*bar),
              ::testing::ElementsAre("My__App>_Quit <Control>q", "_Edit>_Undo <Control>z",
                                     "_Edit>_Redo <Control><Shift>z", "_Edit> -", "_Edit>Cu_t <Control>x",
                                     "_Edit>_Copy <Control>c", "_Edit>_Paste <Control>v",
                                     "_Edit>Select _All <Control>a"));
  EXPECT_EQ(shell::default_menu("")->children().at(0)->text(), "Application");

  const std::pair<std::string, std::string> texts[] = {
      {"Cu_t", "Cut"}, {"Select _All", "Select All"}, {"My__App", "My_App"}, {"a_", "a_"}, {"", ""}};
  // without_mnemonic drops single underscores and turns doubled ones into one; a trailing
  // underscore stays.
  for (const auto& [text, plain] : texts) EXPECT_EQ(shell::without_mnemonic(text), plain) << text;

  shell::AppContext context;
  context.package_info.name = "My_App";
  // The page's app uses the same name, so its copy can be compared with the shell's bar line by
  // line.
  Caller page("main", std::move(context));
  const auto copy = node_of(page, page.ok("menu|create_default")["rid"]);
  ASSERT_TRUE(copy);
  std::vector<std::string> expected;
  // Drops each line's accelerator so only texts are compared; the page's copy has none, so every
  // line ends in ' -'.
  for (const auto& line : describe(*bar)) expected.push_back(line.substr(0, line.rfind(' ')));
  std::vector<std::string> got;
  for (const auto& line : describe(*copy)) {
    EXPECT_TRUE(line.ends_with(" -")) << line;
    got.push_back(line.substr(0, line.rfind(' ')));
  }
  // The shell's texts with mnemonics removed must equal the page's texts exactly.
  for (auto& line : expected) line = shell::without_mnemonic(line);
  EXPECT_EQ(got, expected);
}

// Each backend hears of menu changes through its own subscription, for as long as it holds it.
TEST(MenuCommands, MenuChangeSubscriptionsAreEachBackendsOwn) {
  // Each change to any MenuNode is reported to every live subscription; resetting one handle ends
  // only that subscriber's calls.
  int first = 0, second = 0;
  auto a = shell::watch_menu_changes([&] { ++first; });
  auto b = shell::watch_menu_changes([&] { ++second; });
  auto node = std::make_shared<shell::MenuNode>(shell::MenuKind::Item, "x");
  node->set_text("one");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  a.reset();
  node->set_text("two");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

// The fake backend records the menu requests in order. The label defaults to the calling window,
// and a popup position is optional but needs both x and y; the two nsapp commands fail with a
// fixed message.
TEST(MenuCommands, WindowMenusAndPopupsGoToTheCallingWindow) {
  Caller page("settings");
  auto& recorded = shell::fake::menus();
  const Json menu = page.ok("menu|new", {{"items", {{{"text", "A"}}}}})["rid"];
  const Json item = page.ok("menu|new", {{"kind", "item"}, {"text", "B"}})["rid"];
  // Counts requests recorded before, under the recorder's mutex, so only this test's five are
  // checked.
  const auto before = [&] {
    std::lock_guard lock(recorded.mutex);
    return recorded.requests.size();
  }();
  page.ok("menu|set_as_window_menu", {{"rid", menu}});
  page.ok("menu|set_as_window_menu", {{"rid", menu}, {"label", "settings"}});
  page.ok("menu|popup", {{"rid", menu}, {"x", 10}, {"y", 20.5}});
  page.ok("menu|popup", {{"rid", menu}});
  page.ok("menu|set_as_app_menu", {{"rid", menu}});
  {
    std::lock_guard lock(recorded.mutex);
    ASSERT_EQ(recorded.requests.size(), before + 5);
    const auto& r = recorded.requests;
    EXPECT_EQ(r[before].what, "window");
    EXPECT_EQ(r[before].label, "settings");
    EXPECT_EQ(r[before].menu, node_of(page, menu));
    EXPECT_EQ(r[before + 2].what, "popup");
    ASSERT_TRUE(r[before + 2].at.has_value());
    // A fractional position is kept as given.
    EXPECT_EQ(r[before + 2].at->y, 20.5);
    EXPECT_FALSE(r[before + 3].at.has_value());
    EXPECT_EQ(r[before + 4].what, "app");
  }
  EXPECT_THAT(page.error("menu|set_as_window_menu", {{"rid", item}}), HasSubstr("only a menu"));
  EXPECT_THAT(page.error("menu|popup", {{"rid", menu}, {"x", 1}}), HasSubstr("both"));
  EXPECT_EQ(page.error("menu|set_as_windows_menu_for_nsapp", {{"rid", menu}}),
            "set_as_windows_menu_for_nsapp is not supported on this platform");
  EXPECT_EQ(page.error("menu|set_as_help_menu_for_nsapp", {{"rid", menu}}),
            "set_as_help_menu_for_nsapp is not supported on this platform");
}
