// Events between pages: who hears what, and listeners that go with their pages.
#include <gtest/gtest.h>

#include <fstream>

#include "core_test_support.hpp"
#include "platform/bridge/bridge.hpp"
#include "platform/core/page_listeners.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;

// Renders an answer as "no answer", "ok <json>" or "error <json>", so that a mismatch shows the
// whole answer in one string; a null success prints "ok null".
std::string describe(const std::optional<Answer>& answer) {
  if (!answer) return "no answer";
  return *answer ? "ok " + answer->value().dump() : "error " + answer->error().dump();
}

// Registers a listener from the page in `from` and returns the id that the command answers with. A
// missing answer, an error or a non-unsigned value fails the test and returns 0.
std::uint64_t listen(CoreFixture& core, const std::shared_ptr<shell::fake::FakeWindow>& from,
                     nlohmann::json args) {
  const auto answer = core.call("plugin:event|listen", std::move(args), from);
  EXPECT_TRUE(answer && *answer && (*answer)->is_number_unsigned()) << describe(answer);
  return answer && *answer && (*answer)->is_number_unsigned() ? (*answer)->get<std::uint64_t>() : 0;
}

using Callback = shell::fake::FakeWindow::Callback;

// The event message as the listener's own document gets it.
Callback delivery(const std::shared_ptr<shell::fake::FakeWindow>& to, std::uint64_t handler,
                  const std::string& event, std::uint64_t id, const nlohmann::json& payload) {
  // Uses the listener window's document at the moment of the call, so an expectation built after a
  // navigation carries the new document.
  return {to->document(), handler, {{"event", event}, {"id", id}, {"payload", payload}}};
}

// Main listens for "saved" (handler 11). Login listens for "saved" (21), for "other" (22) and for
// "saved" targeted at main (23). An untargeted emit reaches 11, 21 and 23, but not 22. emit_to
// main reaches 11 and 23 with a null payload, because none is given. emit_to an unknown target
// still answers null and adds nothing, leaving 2 + 3 callbacks.
TEST(EventFamily, EmitReachesEveryListenerAndEmitToTheTargetsOnly) {
  CoreFixture core;
  const auto in_main = listen(core, core.main(), {{"event", "saved"}, {"handler", 11}});
  const auto in_login = listen(core, core.login(), {{"event", "saved"}, {"handler", 21}});
  const auto other_event = listen(core, core.login(), {{"event", "other"}, {"handler", 22}});
  const auto login_hears_main =
      listen(core, core.login(), {{"event", "saved"}, {"target", "main"}, {"handler", 23}});
  ASSERT_NE(in_main, in_login);
  (void)other_event;

  const nlohmann::json payload = {{"n", 1}, {"text", "a\"b"}};
  ASSERT_EQ(
      describe(core.call("plugin:event|emit", {{"event", "saved"}, {"payload", payload}}, core.login())),
      "ok null");
  EXPECT_EQ(core.main()->callbacks(), std::vector{delivery(core.main(), 11, "saved", in_main, payload)});
  // Login's two deliveries come in the order its listeners were registered: 21, then 23.
  EXPECT_EQ(core.login()->callbacks(),
            (std::vector{delivery(core.login(), 21, "saved", in_login, payload),
                         delivery(core.login(), 23, "saved", login_hears_main, payload)}));

  ASSERT_EQ(
      describe(core.call("plugin:event|emit_to", {{"target", "main"}, {"event", "saved"}}, core.login())),
      "ok null");
  EXPECT_EQ(core.main()->callbacks().size(), 2u);
  EXPECT_EQ(core.main()->callbacks().back(), delivery(core.main(), 11, "saved", in_main, nullptr));
  EXPECT_EQ(core.login()->callbacks().size(), 3u);
  EXPECT_EQ(core.login()->callbacks().back(), delivery(core.login(), 23, "saved", login_hears_main, nullptr));

  ASSERT_EQ(
      describe(core.call("plugin:event|emit_to", {{"target", "nobody"}, {"event", "saved"}}, core.main())),
      "ok null");
  EXPECT_EQ(core.main()->callbacks().size() + core.login()->callbacks().size(), 5u);
}

// Handlers 1 and 2 are in main and handler 3 is in login. Each step below checks callback counts
// that accumulate across emits.
TEST(EventFamily, UnlistenedNavigatedAndClosedPagesHearNothing) {
  CoreFixture core;
  const auto first = listen(core, core.main(), {{"event", "tick"}, {"handler", 1}});
  listen(core, core.main(), {{"event", "tick"}, {"handler", 2}});
  const auto in_login = listen(core, core.login(), {{"event", "tick"}, {"handler", 3}});

  // Another page may not remove a listener it does not own: the attempt answers as a removal
  // would, so only a later emit shows whether the listener survived.
  ASSERT_EQ(
      describe(core.call("plugin:event|unlisten", {{"event", "tick"}, {"event_id", first}}, core.login())),
      "ok null");
  // Main still holds both listeners, so this emit adds handlers 1 and 2 to main and handler 3 to
  // login.
  ASSERT_TRUE(core.call("plugin:event|emit", {{"event", "tick"}}, core.main()));
  ASSERT_EQ(core.main()->callbacks().size(), 2u);
  EXPECT_EQ(core.main()->callbacks()[0].handler, 1u);
  EXPECT_EQ(core.main()->callbacks()[1].handler, 2u);
  ASSERT_EQ(core.login()->callbacks().size(), 1u);

  ASSERT_EQ(
      describe(core.call("plugin:event|unlisten", {{"event", "tick"}, {"event_id", first}}, core.main())),
      "ok null");
  // After main's own unlisten, only handler 2 is delivered in main: main goes from 2 to 3
  // callbacks and login from 1 to 2.
  ASSERT_TRUE(core.call("plugin:event|emit", {{"event", "tick"}}, core.main()));
  ASSERT_EQ(core.main()->callbacks().size(), 3u);
  EXPECT_EQ(core.main()->callbacks()[2].handler, 2u);
  ASSERT_EQ(core.login()->callbacks().size(), 2u);

  // A started load of a new page in main drops main's listeners, so the next emit leaves main at 3
  // and raises login to 3.
  core.main()->page_load("http://127.0.0.1:3000/next", shell::PageLoadEvent::Started);
  ASSERT_TRUE(core.call("plugin:event|emit", {{"event", "tick"}}, core.login()));
  EXPECT_EQ(core.main()->callbacks().size(), 3u);
  EXPECT_EQ(core.login()->callbacks().size(), 3u);

  // A finished load is the same page: its listeners stay.
  core.login()->page_load("http://127.0.0.1:3000/login", shell::PageLoadEvent::Finished);
  ASSERT_TRUE(core.call("plugin:event|emit", {{"event", "tick"}}, core.main()));
  EXPECT_EQ(core.login()->callbacks().size(), 4u);

  // Closing login removes its listener, so the count stays at 4 after the emit.
  core.login()->close();
  ASSERT_TRUE(core.call("plugin:event|emit", {{"event", "tick"}}, core.main()));
  EXPECT_EQ(core.login()->callbacks().size(), 4u);
  (void)in_login;
}

TEST(EventFamily, APageThatHasBeenReplacedCannotListen) {
  // Also a reload of the same URL: the document that asked is gone, whatever the URL says.
  CoreFixture core;
  // This is the document id from before the reload; after the started load the window shows a new
  // document.
  const auto before = core.main()->document();
  core.main()->page_load(core.main()->native().page_url, shell::PageLoadEvent::Started);
  // Both the old id and 0 are refused with the same error, and the emit afterwards finds no
  // listener, so main records no callback.
  for (const std::uint64_t document : {before, std::uint64_t{0}}) {
    const auto answer = core.call_as("plugin:event|listen", {{"event", "tick"}, {"handler", 1}}, core.main(),
                                     core.main()->native().page_url, false, document);
    EXPECT_EQ(describe(answer), R"(error "the calling page has gone")") << document;
  }
  ASSERT_TRUE(core.call("plugin:event|emit", {{"event", "tick"}}, core.main()));
  EXPECT_TRUE(core.main()->callbacks().empty());
}

TEST(EventFamily, ADeliveryInFlightReachesNoLaterDocument) {
  // The listener is still kept when the emit looks it up; the window shows a new document
  // by the time it is delivered.
  CoreFixture core;
  auto listeners = std::make_shared<core::PageListeners>();
  // Handler 5 is registered for the document shown before navigation; stale keeps that document's
  // id.
  listen(core, core.main(), {{"event", "tick"}, {"handler", 5}});
  const auto stale = core.main()->document();
  core.main()->page_load("http://example.org/", shell::PageLoadEvent::Started);
  // A callback addressed to the replaced document is dropped, while the same handler run for the
  // current document is recorded.
  core.main()->run_callback(stale, 5, "for the old page");
  EXPECT_TRUE(core.main()->callbacks().empty());
  core.main()->run_callback(core.main()->document(), 5, "for the new page");
  EXPECT_EQ(core.main()->callbacks().size(), 1u);
}

// Each case gets a fresh fixture, so nothing kept by one case affects the next. Event and target
// names must use only the allowed characters: empty, a space, quotes, a newline and non-ASCII all
// fail. Handlers must be non-negative integers. A missing string argument reports "expected a
// string" instead of the name rule.
TEST(EventFamily, NamesAndHandlersAreCheckedBeforeAnythingIsKept) {
  const std::string bad_name = "only letters, digits, '-', '/', ':' and '_' are allowed";
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"listen", {{"event", ""}, {"handler", 1}}, "invalid args `event`: " + bad_name},
      {"listen", {{"event", "a b"}, {"handler", 1}}, "invalid args `event`: " + bad_name},
      {"listen", {{"event", "x');alert(1);('"}, {"handler", 1}}, "invalid args `event`: " + bad_name},
      {"listen", {{"event", "caf\u00e9"}, {"handler", 1}}, "invalid args `event`: " + bad_name},
      {"listen", {{"event", "ok"}, {"handler", "1"}}, "invalid args `handler`: expected a callback id"},
      {"listen", {{"event", "ok"}, {"handler", -1}}, "invalid args `handler`: expected a callback id"},
      {"listen", {{"event", "ok"}, {"handler", 1.5}}, "invalid args `handler`: expected a callback id"},
      {"listen", {{"event", "ok"}}, "invalid args `handler`: expected a callback id"},
      {"listen", {{"event", "ok"}, {"handler", 1}, {"target", "a\"b"}}, "invalid args `target`: " + bad_name},
      {"unlisten", {{"event", "ok"}}, "invalid args `event_id`: expected a callback id"},
      {"emit", {{"event", "x\ny"}}, "invalid args `event`: " + bad_name},
      {"emit", nlohmann::json::object(), "invalid args `event`: expected a string"},
      {"emit_to", {{"event", "ok"}}, "invalid args `target`: expected a string"},
      {"emit_to", {{"event", "ok"}, {"target", "</script>"}}, "invalid args `target`: " + bad_name},
  };
  for (const auto& c : cases) {
    CoreFixture core;
    EXPECT_EQ(describe(core.call("plugin:event|" + c.command, c.args, core.main())),
              "error " + nlohmann::json(c.error).dump())
        << c.command << " " << c.args;
  }
  // Names a page may use.
  CoreFixture core;
  // Accepted names: a single letter, every allowed punctuation mark, a colon with slashes, and a
  // lone digit.
  for (const char* name : {"a", "A-b_c:d/e", "velkora://x", "0"})
    EXPECT_TRUE(core.call("plugin:event|emit", {{"event", name}}, core.main()).value().has_value()) << name;
}

// What a page receives, read back by a JavaScript engine: the relay's script carries the
// message whole, whatever its payload holds, and nothing in it runs.
TEST(EventDelivery, APageReceivesThePayloadExactlyAndNothingElseRuns) {
  // Payloads that would break or run script if placed into code as text: quotes and control
  // characters, a closing script tag, U+2028/U+2029, a quote breakout, __proto__ and constructor
  // keys, a four-byte UTF-8 character and nested values.
  const nlohmann::json payloads[] = {
      nullptr,
      "plain",
      "quote \" backslash \\ newline \n tab \t",
      "</script><script>ran = true</script>",
      "\u2028line\u2029paragraph",
      "'); ran = true; ('",
      {{"__proto__", {{"ran", true}}}, {"constructor", 1}},
      {{"emoji", "\xF0\x9F\x98\x80"}, {"nested", {{"a", {1, 2.5, false}}}}},
  };
  TempDir dir;
  // The script defines a fake relay on globalThis.window. Its run records the token, the id, the
  // parsed message, the payload's own keys and whether the payload's prototype is still
  // Object.prototype. ran becomes true only if injected code executes.
  std::ofstream script(dir.path() / "check.js");
  // As the relay and the page side hand it on: the text to JSON.parse, never evaluated.
  script << "let ran = false; const got = [];\n"
            "globalThis.window = { __velkoraRelay: { run(token, id, text) {\n"
            "  const message = JSON.parse(text);\n"
            "  got.push({ token, id, message, own: Object.keys(message.payload ?? {}),\n"
            "             proto: message.payload !== null && typeof message.payload === 'object' &&\n"
            "                    Object.getPrototypeOf(message.payload) === Object.prototype }); } } };\n";
  // The handler starts at 7 and increases per payload, so the i-th recorded call must carry id 7 +
  // i.
  std::uint64_t handler = 7;
  for (const auto& payload : payloads) {
    const std::string text = bridge::relay_callback_script(
        "00ff", handler++, {{"event", "my-event"}, {"id", 3}, {"payload", payload}});
    // The generated text must contain no raw UTF-8 form of U+2028 or U+2029, both of which appear
    // in one payload.
    EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(text.find("\xE2\x80\xA9"), std::string::npos);
    script << text << ";\n";
  }
  script << "console.log(JSON.stringify({ ran, got }));\n";
  script.close();
  // Runs the script under the configured JavaScript runtime with a 30-second limit. It must exit
  // normally with status 0; otherwise stderr is shown.
  const auto run = run_to_end({VELKORA_NODE_EXECUTABLE, (dir.path() / "check.js").string()}, {}, 30s);
  ASSERT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.err;
  const auto out = nlohmann::json::parse(run.out);
  // ran is still false, so no payload executed as code.
  EXPECT_EQ(out["ran"], false);
  ASSERT_EQ(out["got"].size(), std::size(payloads));
  for (std::size_t i = 0; i < std::size(payloads); ++i) {
    const auto& got = out["got"][i];
    EXPECT_EQ(got["token"], "00ff");
    EXPECT_EQ(got["id"], 7 + i);
    // After JSON.parse, the message equals the original, with payload, event and id unchanged.
    EXPECT_EQ(got["message"], (nlohmann::json{{"event", "my-event"}, {"id", 3}, {"payload", payloads[i]}}));
    // For objects, a "__proto__" key arrived as an ordinary own key, so the own-key count equals
    // the payload's size and the prototype was left untouched.
    if (payloads[i].is_object()) {
      EXPECT_TRUE(got["proto"].get<bool>()) << payloads[i];
      EXPECT_EQ(got["own"].size(), payloads[i].size()) << payloads[i];
    }
  }
}

// Uses PageListeners directly and registers one listener for "e" per window under that window's
// label. A finished load keeps login's listener, but a started reload of the same URL drops it,
// leaving only main's. Closing main then empties the set.
TEST(PageListeners, GoWithTheirPageAndOnlyTheirs) {
  CoreFixture core;
  auto listeners = std::make_shared<core::PageListeners>();
  for (const auto& window : {core.main(), core.login()}) {
    testing::TestInvoke call(core.app(), "plugin:event|listen");
    call.from(shell::Window(window)).page(window->native().page_url);
    // listen answers through the invoke it is given, so the answer is read from this call
    // afterwards.
    listeners->listen(call.invoke(), "e", window->label(), 1);
    const auto answer = call.answer();
    ASSERT_TRUE(answer && *answer) << describe(answer);
  }
  ASSERT_EQ(listeners->size(), 2u);
  core.login()->page_load("http://127.0.0.1:3000/login", shell::PageLoadEvent::Finished);
  EXPECT_EQ(listeners->size(), 2u);
  core.login()->page_load("http://127.0.0.1:3000/login", shell::PageLoadEvent::Started);  // a reload
  EXPECT_EQ(listeners->size(), 1u);
  EXPECT_EQ(listeners->find("e", std::nullopt).at(0).page, "main");
  core.main()->close();
  EXPECT_EQ(listeners->size(), 0u);
}

// The app family's register and remove answer null, and they reject a bad event name or a missing
// handler with the same messages as the event family. A document id one below main's current id
// counts as a page that has gone.
TEST(AppListeners, RegisterAndRemoveAnswerNullAndCheckTheirArguments) {
  CoreFixture core;
  EXPECT_EQ(describe(core.call("plugin:app|register_listener", {{"event", "resumed"}, {"handler", 4}},
                               core.main())),
            "ok null");
  EXPECT_EQ(
      describe(core.call("plugin:app|remove_listener", {{"event", "resumed"}, {"handler", 4}}, core.main())),
      "ok null");
  EXPECT_EQ(
      describe(core.call("plugin:app|register_listener", {{"event", "a b"}, {"handler", 4}}, core.main())),
      R"(error "invalid args `event`: only letters, digits, '-', '/', ':' and '_' are allowed")");
  EXPECT_EQ(describe(core.call("plugin:app|register_listener", {{"event", "resumed"}}, core.main())),
            R"(error "invalid args `handler`: expected a callback id")");
  EXPECT_EQ(describe(core.call_as("plugin:app|register_listener", {{"event", "resumed"}, {"handler", 4}},
                                  core.main(), "http://127.0.0.1:3000/", false, core.main()->document() - 1)),
            R"(error "the calling page has gone")");
}

}  // namespace
}  // namespace velkora::testing
