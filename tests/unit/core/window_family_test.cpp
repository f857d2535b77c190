// Window commands: arguments, the window they aim at, and what they answer.
#include <gtest/gtest.h>

#include "core_test_support.hpp"

namespace velkora::testing {
namespace {

using shell::WindowAction;

// Turns an optional answer into one line for failure messages: "no answer", "ok" with the value as
// JSON, or "error" with the message as a JSON string.
std::string describe(const std::optional<Answer>& answer) {
  if (!answer) return "no answer";
  return *answer ? "ok " + answer->value().dump() : "error " + answer->error().dump();
}

// With no label, or a null one, a query answers for the caller, main; with a label, it answers for
// that window.
TEST(WindowFamily, QueriesAnswerForTheLabelledWindowOrTheCaller) {
  CoreFixture core;
  core.login()->native().inner_size = {500, 400};
  core.login()->native().position = {10, 20};
  core.login()->native().maximized = true;
  core.main()->native().inner_size = {1280, 860};
  // The fake's single monitor, which every monitor query is expected to return.
  const auto monitor = nlohmann::json{{"name", "Fake"},
                                      {"position", {{"x", 0}, {"y", 0}}},
                                      {"size", {{"width", 1920}, {"height", 1080}}},
                                      {"scale_factor", 1}};
  // The fake frame adds 30 pixels of height above the web view. login's inner height 400 gives an
  // outer height of 430, and its outer y of 20 gives an inner y of 50. A point at x -5 lies
  // outside the 1920x1080 monitor at 0,0, so monitor_from_point answers null.
  struct Case {
    std::string command;
    nlohmann::json args;
    nlohmann::json expected;
  } cases[] = {
      {"title", nlohmann::json::object(), "Title of main"},
      {"title", {{"label", "login"}}, "Title of login"},
      {"title", {{"label", nullptr}}, "Title of main"},
      {"inner_size", nlohmann::json::object(), {{"width", 1280}, {"height", 860}}},
      {"inner_size", {{"label", "login"}}, {{"width", 500}, {"height", 400}}},
      {"outer_size", {{"label", "login"}}, {{"width", 500}, {"height", 430}}},
      {"outer_position", {{"label", "login"}}, {{"x", 10}, {"y", 20}}},
      {"inner_position", {{"label", "login"}}, {{"x", 10}, {"y", 50}}},
      {"is_maximized", {{"label", "login"}}, true},
      {"is_maximized", nlohmann::json::object(), false},
      {"is_visible", {{"label", "login"}}, true},
      {"scale_factor", nlohmann::json::object(), 1},
      {"theme", nlohmann::json::object(), "light"},
      {"current_monitor", nlohmann::json::object(), monitor},
      {"primary_monitor", nlohmann::json::object(), monitor},
      {"available_monitors", nlohmann::json::object(), nlohmann::json::array({monitor})},
      {"monitor_from_point", {{"x", 100}, {"y", 100}}, monitor},
      {"monitor_from_point", {{"x", -5}, {"y", 100}}, nullptr},
      {"cursor_position", nlohmann::json::object(), {{"x", 0}, {"y", 0}}},
      {"get_all_windows", nlohmann::json::object(), {"login", "main"}},
      {"activity_name", nlohmann::json::object(), nullptr},
      {"scene_identifier", nlohmann::json::object(), nullptr},
  };
  // One fixture serves every case, since queries change no window.
  for (const auto& c : cases) {
    const auto answer = core.call("plugin:window|" + c.command, c.args, core.main());
    // ASSERT stops at the first failed query, because the value check after it would dereference
    // an error.
    ASSERT_TRUE(answer && *answer) << c.command << " " << c.args << ": " << describe(answer);
    EXPECT_EQ(**answer, c.expected) << c.command << " " << c.args;
  }
}

TEST(WindowFamily, ActionsChangeOnlyTheLabelledWindow) {
  struct Case {
    std::string command;
    nlohmann::json args;
    WindowAction action;
  } cases[] = {
      {"center", {}, WindowAction::Center},
      {"hide", {}, WindowAction::Hide},
      {"show", {}, WindowAction::Show},
      {"set_focus", {}, WindowAction::Focus},
      {"internal_toggle_maximize", {}, WindowAction::ToggleMaximize},
      {"close", {}, WindowAction::Close},
      {"destroy", {}, WindowAction::Destroy},
  };
  // close and destroy end the window, so each action gets a fresh fixture.
  for (const auto& c : cases) {
    CoreFixture core;
    nlohmann::json args = c.args;
    args["label"] = "login";
    const auto answer = core.call("plugin:window|" + c.command, args, core.main());
    ASSERT_TRUE(answer && *answer) << c.command << ": " << describe(answer);
    EXPECT_EQ(**answer, nullptr);
    // login records exactly the one expected action, and main records none.
    EXPECT_EQ(core.login()->native().actions, std::vector<WindowAction>{c.action}) << c.command;
    EXPECT_TRUE(core.main()->native().actions.empty()) << c.command;
  }
}

// Once closed, login disappears from get_all_windows, and a query aimed at it errors.
TEST(WindowFamily, ClosedWindowsAreGoneForLaterCommands) {
  CoreFixture core;
  ASSERT_TRUE(core.call("plugin:window|close", {{"label", "login"}}, core.main()));
  EXPECT_EQ(describe(core.call("plugin:window|get_all_windows", {}, core.main())), R"(ok ["main"])");
  EXPECT_EQ(describe(core.call("plugin:window|title", {{"label", "login"}}, core.main())),
            R"(error "window not found: login")");
}

// set_size sets the inner size and keeps fractions, so 400.5 comes back unchanged from inner_size.
TEST(WindowFamily, SetSizeTakesTheWebViewAreaInLogicalPixels) {
  CoreFixture core;
  const auto answer = core.call("plugin:window|set_size",
                                {{"label", "login"}, {"width", 500}, {"height", 400.5}}, core.main());
  ASSERT_TRUE(answer && *answer) << describe(answer);
  EXPECT_EQ(core.login()->native().inner_size.width, 500);
  EXPECT_EQ(core.login()->native().inner_size.height, 400.5);
  // main keeps its default width of 800.
  EXPECT_EQ(core.main()->native().inner_size.width, 800);
  EXPECT_EQ(describe(core.call("plugin:window|inner_size", {{"label", "login"}}, core.main())),
            R"(ok {"height":400.5,"width":500})");
}

TEST(WindowFamily, BadArgumentsAndMissingWindowsAreErrorsThatChangeNothing) {
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"title", {{"label", "nope"}}, "window not found: nope"},
      {"hide", {{"label", "Main"}}, "window not found: Main"},
      {"title", {{"label", 5}}, "invalid args `label`: expected a string"},
      {"set_size", {{"width", 500}}, "invalid args `height`: expected a number"},
      {"set_size", {{"width", "500"}, {"height", 400}}, "invalid args `width`: expected a number"},
      {"set_size", {{"width", 0}, {"height", 400}}, "invalid args `width`: expected 1 to 100000 pixels"},
      {"set_size", {{"width", 500}, {"height", 1e9}}, "invalid args `height`: expected 1 to 100000 pixels"},
      {"set_size", {{"width", -3}, {"height", 400}}, "invalid args `width`: expected 1 to 100000 pixels"},
      {"set_size", {{"label", "gone"}, {"width", 5}, {"height", 5}}, "window not found: gone"},
      {"monitor_from_point", {{"x", 1}}, "invalid args `y`: expected a number"},
  };
  // Labels are matched with case, so "Main" is not found. Missing and non-number sizes, and sizes
  // outside 1 to 100000, are refused before any window is looked up.
  for (const auto& c : cases) {
    CoreFixture core;
    const auto answer = core.call("plugin:window|" + c.command, c.args, core.main());
    EXPECT_EQ(describe(answer), "error \"" + c.error + "\"") << c.command << " " << c.args;
    // With no label, main is the target, so an empty action list and its untouched width of 800
    // show that the refused command changed nothing.
    EXPECT_TRUE(core.main()->native().actions.empty());
    EXPECT_EQ(core.main()->native().inner_size.width, 800);
  }
}

}  // namespace
}  // namespace velkora::testing
