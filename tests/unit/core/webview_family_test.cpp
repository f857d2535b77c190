// Web-view commands: windows that pages open, where their URLs lead, and their web views.
#include <gtest/gtest.h>

#include "core_test_support.hpp"

namespace velkora::testing {
namespace {

// Turns an optional answer into one line for failure messages: "no answer", "ok" with the value as
// JSON, or "error" with the message as a JSON string.
std::string describe(const std::optional<Answer>& answer) {
  if (!answer) return "no answer";
  return *answer ? "ok " + answer->value().dump() : "error " + answer->error().dump();
}

// A page from the local HTTP server, with a path and a query, so relative URLs have something to
// resolve against.
const std::string kServerPage = "http://127.0.0.1:3000/app/list?x=1";
// A page from the app's own velkora scheme.
const std::string kLocalPage = "velkora://localhost/index.html";

TEST(CreateWebviewWindow, RelativeUrlsArePathsOfTheCallersOriginAndAbsoluteOnesWebAddresses) {
  // The rows show each rule in turn. A relative URL becomes a path on the caller's origin, and
  // ".." cannot climb above its root. An empty URL loads the root. "//" and "\\\\" forms are
  // refused. Absolute http and https are kept, with the scheme lowered. A velkora URL is kept only
  // for host localhost, and file, javascript and data URLs are refused.
  struct Case {
    std::string caller;  // the calling page's URL
    std::string url;
    std::string loaded;  // empty: refused
  } cases[] = {
      {kServerPage, "login", "http://127.0.0.1:3000/login"},
      {kServerPage, "/login?next=%2F#top", "http://127.0.0.1:3000/login?next=%2F#top"},
      {kServerPage, "../../../login", "http://127.0.0.1:3000/login"},
      {kServerPage, "", "http://127.0.0.1:3000/"},
      {"http://127.0.0.1:3000", "branches", "http://127.0.0.1:3000/branches"},
      {kServerPage, "//evil.example/login", ""},
      {kServerPage, "\\\\evil.example/login", ""},
      {kServerPage, "https://accounts.google.com/signin", "https://accounts.google.com/signin"},
      {kServerPage, "HTTP://127.0.0.1:3000/x", "http://127.0.0.1:3000/x"},
      {kServerPage, "velkora://localhost/about", "velkora://localhost/about"},
      {kServerPage, "file:///etc/passwd", ""},
      {kServerPage, "javascript:alert(1)", ""},
      {kServerPage, "data:text/html,<h1>x</h1>", ""},
      {kServerPage, "velkora://elsewhere/", ""},
      {kLocalPage, "login", "velkora://localhost/login"},
      {kLocalPage, "/a/b?c", "velkora://localhost/a/b?c"},
      {kLocalPage, "//evil.example/x", ""},
  };
  // Each case uses a new fixture, because a success adds window login2 and would make the next
  // case fail as a label in use.
  for (const auto& c : cases) {
    CoreFixture core;
    // The last argument of call_as is true only for callers on the velkora scheme.
    const bool local = c.caller.starts_with("velkora:");
    const auto answer = core.call_as("plugin:webview|create_webview_window",
                                     {{"label", "login2"}, {"url", c.url}}, core.main(), c.caller, local);
    if (c.loaded.empty()) {
      EXPECT_TRUE(answer && !*answer) << c.caller << " + " << c.url << ": " << describe(answer);
      // A refusal adds no window: the fixture starts with two, login and main.
      EXPECT_EQ(core.backend().windows.size(), 2u) << c.url;
      continue;
    }
    ASSERT_EQ(describe(answer), "ok null") << c.caller << " + " << c.url;
    // On success exactly one window has been added, and it is the last one in the backend's list.
    ASSERT_EQ(core.backend().windows.size(), 3u);
    EXPECT_EQ(core.backend().windows.back()->spec().url, c.loaded) << c.caller << " + " << c.url;
  }
}

TEST(CreateWebviewWindow, BuildsTheWindowAsAskedThroughTheShell) {
  CoreFixture core;
  ASSERT_TRUE(core.login()->spec().drag_drop_handler);  // what every window gets by default
  const auto answer = core.call("plugin:webview|create_webview_window",
                                {{"label", "branches"},
                                 {"url", "/branches"},
                                 {"title", "Branches"},
                                 {"width", 640},
                                 {"height", 480},
                                 {"min_width", 320},
                                 {"min_height", 240},
                                 {"center", true},
                                 {"focus", false}},
                                core.main());
  ASSERT_EQ(describe(answer), "ok null");
  const auto& made = core.backend().windows.back();
  EXPECT_EQ(made->label(), "branches");
  EXPECT_EQ(made->spec().url, "http://127.0.0.1:3000/branches");
  EXPECT_EQ(made->spec().title, "Branches");
  EXPECT_TRUE(made->spec().center);
  EXPECT_FALSE(made->spec().focus);
  EXPECT_TRUE(made->spec().drag_drop_handler);
  // A window opened by a page is made with exit_on_close off.
  EXPECT_FALSE(made->spec().exit_on_close);
  // Size and minimum size reach the native window rather than the spec.
  EXPECT_EQ(made->native().inner_size.width, 640);
  EXPECT_EQ(made->native().inner_size.height, 480);
  ASSERT_TRUE(made->native().min_inner_size);
  EXPECT_EQ(made->native().min_inner_size->width, 320);
  EXPECT_EQ(made->native().min_inner_size->height, 240);
  // Built hidden, shown once sized.
  EXPECT_FALSE(made->spec().visible);
  EXPECT_TRUE(made->native().visible);

  // With visible false the window stays hidden, and with no width it keeps the default inner width
  // of 800.
  ASSERT_EQ(describe(core.call("plugin:webview|create_webview_window",
                               {{"label", "hidden"}, {"url", "x"}, {"visible", false}}, core.main())),
            "ok null");
  EXPECT_FALSE(core.backend().windows.back()->native().visible);
  EXPECT_EQ(core.backend().windows.back()->native().inner_size.width, 800);
}

TEST(CreateWebviewWindow, RefusesBadArgumentsAndLabelsInUse) {
  struct Case {
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {{{"url", "/x"}}, "invalid args `label`: expected a string"},
      {{{"label", "login"}, {"url", "/x"}}, "a window labelled \"login\" already exists"},
      {{{"label", "main"}, {"url", "/x"}}, "a window labelled \"main\" already exists"},
      {{{"label", ""}, {"url", "/x"}},
       "invalid args `label`: only letters, digits, '-', '/', ':' and '_' are allowed"},
      {{{"label", "my window"}, {"url", "/x"}},
       "invalid args `label`: only letters, digits, '-', '/', ':' and '_' are allowed"},
      {{{"label", "x"}}, "invalid args `url`: expected a string"},
      {{{"label", "x"}, {"url", "/x"}, {"width", 0}}, "invalid args `width`: expected 1 to 100000 pixels"},
      {{{"label", "x"}, {"url", "/x"}, {"min_height", -1}},
       "invalid args `min_height`: expected 0 to 100000 pixels"},
      {{{"label", "x"}, {"url", "/x"}, {"title", 3}}, "invalid args `title`: expected a string"},
      {{{"label", "x"}, {"url", "/x"}, {"center", "yes"}}, "invalid args `center`: expected a boolean"},
      {{{"label", "x"}, {"url", "/x"}, {"x", 10}}, "invalid args: unknown field `x`"},
  };
  // Each case gets a new fixture and checks that the window count stays at 2. The rows cover the
  // rules: labels already in use, labels of only letters, digits, '-', '/', ':' and '_' with empty
  // refused, width from 1 and min_height from 0 up to 100000, typed fields, and no unknown fields.
  for (const auto& c : cases) {
    CoreFixture core;
    EXPECT_EQ(describe(core.call("plugin:webview|create_webview_window", c.args, core.main())),
              "error " + nlohmann::json(c.error).dump())
        << c.args;
    EXPECT_EQ(core.backend().windows.size(), 2u) << c.args;
  }
  // A label that differs only in case is another window (which the permission set then refuses).
  CoreFixture core;
  EXPECT_EQ(describe(core.call("plugin:webview|create_webview_window", {{"label", "Main"}, {"url", "/"}},
                               core.main())),
            "ok null");
}

// Each command answers for the web view of the labelled window, or for the caller's when no label
// is given.
TEST(WebviewFamily, AnswersForTheWebViewOfTheLabelledWindow) {
  CoreFixture core;
  core.login()->native().inner_size = {500, 400};
  EXPECT_EQ(describe(core.call("plugin:webview|webview_size", {{"label", "login"}}, core.main())),
            R"(ok {"height":400,"width":500})");
  EXPECT_EQ(describe(core.call("plugin:webview|webview_position", {}, core.main())), R"(ok {"x":0,"y":0})");
  EXPECT_EQ(describe(core.call("plugin:webview|get_all_webviews", {}, core.main())),
            R"(ok ["login","main"])");
  // Toggling devtools on login opens them there and leaves main's closed.
  EXPECT_EQ(describe(core.call("plugin:webview|internal_toggle_devtools", {{"label", "login"}}, core.main())),
            "ok null");
  EXPECT_TRUE(core.login()->native().devtools_open);
  EXPECT_FALSE(core.main()->native().devtools_open);
  // An unknown label is an error that names the label.
  EXPECT_EQ(describe(core.call("plugin:webview|webview_size", {{"label", "nope"}}, core.main())),
            R"(error "window not found: nope")");
}

}  // namespace
}  // namespace velkora::testing
