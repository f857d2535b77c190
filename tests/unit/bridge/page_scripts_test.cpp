// The page scripts as the program fills them in, run under node with the few browser objects
// they use, so what goes into them is read back by a real JavaScript parser.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/bridge/bridge.hpp"
#include "platform/util/script_template.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora {
namespace {

using nlohmann::json;
using util::ScriptValue;

// Runs `script` under node; its standard output, or the failure as the test's.
std::string run_node(const std::string& script) {
  // The directory holds the script file while node runs it.
  testing::TempDir dir;
  const auto file = dir.path() / "script.js";
  std::ofstream(file) << script;
  const auto run =
      testing::run_to_end({VELKORA_NODE_EXECUTABLE, file.string()}, {}, std::chrono::seconds(30));
  // A failed run is reported with node's stderr and the script, and the output is still returned,
  // so the caller's checks also fail.
  EXPECT_EQ(testing::describe_status(run.status), "exit 0") << run.err << "\n" << script;
  return run.out;
}

TEST(FillScript, ReplacesWholePlaceholdersOnceAndNeverRescansWhatWentIn) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"a = __V__; b = [__V__]", "a = \"x__V__\"; b = [\"x__V__\"]"},
      {"__V__x + x__V__ + $__V__ + __V__", "__V__x + x__V__ + $__V__ + \"x__V__\""},
      {"__V__", "\"x__V__\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(util::fill_script(c.script, {ScriptValue::literal("__V__", "x__V__")}), c.expected) << c.script;
  // A literal goes in as compact JSON; an expression goes in as its text, unquoted.
  EXPECT_EQ(util::fill_script("f(__A__, __B__)", {ScriptValue::literal("__A__", json{{"k", {1, nullptr}}}),
                                                  ScriptValue::expression("__B__", "window.x.y")}),
            "f({\"k\":[1,null]}, window.x.y)");
}

TEST(FillScript, APlaceholderTheScriptLacksIsFatal) {
  // A placeholder the script does not contain ends the process with this message rather than being
  // skipped.
  EXPECT_DEATH(util::fill_script("const x = 1;", {ScriptValue::literal("__V__", 1)}), "no placeholder __V__");
}

TEST(FillScript, LiteralsReadBackAsTheValuesThatWentIn) {
  const json values[] = {
      "plain",
      "quote \" backslash \\ newline \n tab \t",
      "line \xE2\x80\xA8 and paragraph \xE2\x80\xA9 separators",
      "</script><script>alert(1)</script>",
      "\"; throw new Error('escaped'); \"",
      "`${'template'}`",
      json{{"nested", {{"deep", {1, 2.5, true, nullptr, "\xE2\x80\xA8"}}}}},
  };
  // All values go into one script, so node runs once.
  std::string script = "const out = [];\n";
  for (const json& value : values)
    script += util::fill_script("out.push(__V__);\n", {ScriptValue::literal("__V__", value)});
  script += "process.stdout.write(JSON.stringify(out));\n";
  // Parsing without exceptions gives a discarded value on bad output, which the is_array check
  // then fails.
  const json back = json::parse(run_node(script), nullptr, false);
  ASSERT_TRUE(back.is_array());
  ASSERT_EQ(back.size(), std::size(values));
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], values[i]) << i;
  // Text that is not UTF-8 goes in as U+FFFD rather than breaking the script.
  const std::string bad =
      util::fill_script("process.stdout.write(JSON.stringify(__V__));", {ScriptValue::literal("__V__",
                                                                                              "a\xff"
                                                                                              "b")});
  // The "not UTF-8" case: the 0xFF byte comes back replaced while the letters around it survive.
  EXPECT_EQ(json::parse(run_node(bad), nullptr, false),
            "a\xEF\xBF\xBD"
            "b");
}

// The browser objects the two bridge scripts touch, on top of node's own EventTarget.
constexpr const char* kWindow = R"JS(
globalThis.window = new EventTarget();
globalThis.location = { href: "http://127.0.0.1:3000/page" };
const heard = [];
)JS";

TEST(PageScript, CarriesAnyInvokeKeyAsTextIntoEveryRequest) {
  // Keys include quote-breaking and script-closing text; each must arrive unchanged inside the
  // body, and window.pwned must stay unset.
  for (const std::string key :
       {"0123456789abcdef", "\"; window.pwned = 1; \"", "a\nb\xE2\x80\xA8</script>"}) {
    const std::string script = std::string(kWindow) + R"JS(
window.addEventListener("velkora:invoke", (e) => heard.push(e.detail));
)JS" + bridge::page_script(key) +
                               R"JS(
window.__VELKORA_IPC__.invoke("plugin:app|name", { a: [1] });
const [id, body] = [heard[0].slice(0, heard[0].indexOf(":")), heard[0].slice(heard[0].indexOf(":") + 1)];
process.stdout.write(JSON.stringify({ id, body: JSON.parse(body), pwned: window.pwned === 1 }));
)JS";
    // The event detail is "id:body"; the first call gets id "1".
    const json seen = json::parse(run_node(script), nullptr, false);
    EXPECT_EQ(seen, (json{{"id", "1"},
                          {"body", {{"key", key}, {"cmd", "plugin:app|name"}, {"args", {{"a", {1}}}}}},
                          {"pwned", false}}))
        << key;
  }
}

// The event fires before adopt(): nothing is sent then, and adopting with "feed" sends the held
// message as token, call id, page href and body, one per line.
TEST(RelayScript, SendsThroughTheTransportItIsGivenAndStaysQuietWithoutOne) {
  const std::string transport = "window.testTransport";
  const std::string script = std::string(kWindow) + R"JS(
window.testTransport = { postMessage(text) { heard.push(text); return new Promise(() => {}); } };
)JS" + bridge::relay_script(transport) +
                             R"JS(
window.dispatchEvent(new CustomEvent("velkora:invoke", { detail: "7:{\"cmd\":\"x\"}" }));
const before = heard.length;
window.__velkoraRelay.adopt("feed");
process.stdout.write(JSON.stringify({ before, heard }));
)JS";
  EXPECT_EQ(json::parse(run_node(script), nullptr, false),
            (json{{"before", 0}, {"heard", {"feed\n7\nhttp://127.0.0.1:3000/page\n{\"cmd\":\"x\"}"}}}));

  // A backend whose handler is missing in this document: the relay sets up nothing, and throws
  // nothing.
  const std::string absent = std::string(kWindow) + bridge::relay_script("window.nothing.here") + R"JS(
process.stdout.write(String("__velkoraRelay" in window));
)JS";
  EXPECT_EQ(run_node(absent), "false");
}

}  // namespace
}  // namespace velkora
