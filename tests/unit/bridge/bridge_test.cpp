// The bridge without a web view: key, message and permission checks, routing, and a command
// table that misbehaves. Pages and the relay are tested in real web views (tests/e2e/bridge).
#include "platform/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>

#include "platform/core/core.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/fake/fake_backend.hpp"
#include "src/context/app_context.hpp"

namespace velkora::bridge {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The invoke key the fake app gets in make(); call() puts it in every body, and the key cases send
// a copy whose last character differs.
constexpr const char* kKey = "00112233445566778899aabbccddeeff";
constexpr const char* kServerPage = "http://127.0.0.1:3000/home";
// The token the sender carries and envelope() writes first; a message with another token, or none,
// is answered "the calling page has gone".
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
// The document number sender() reports; own_command echoes it back so the routing test can check
// what the bridge passed on.
constexpr std::uint64_t kDocument = 41;

// Every command of the test plugin that ran, in order; a refused call must leave no trace here.
class Ran {
 public:
  void add(std::string_view name) {
    // Handlers record under the lock because the bridge may run them on a thread other than the
    // test's while the test reads the list.
    const std::lock_guard lock(mutex_);
    names_.emplace_back(name);
  }
  // Returns a copy, so callers can compare sizes without holding the lock.
  std::vector<std::string> names() const {
    const std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// A plugin of the test's own: "echo" answers its arguments, "note" answers "noted", "boom"
// throws, "twice" answers twice. Each records that it ran.
std::unique_ptr<shell::Plugin> make_test_plugin(std::shared_ptr<Ran> ran) {
  const auto recorded = [ran](std::string name, shell::CommandFn fn) {
    // The name is recorded before fn runs, so "boom" appears in the list even though it throws.
    return std::pair{name, shell::CommandFn([ran, name, fn = std::move(fn)](shell::Invoke& invoke) {
                       ran->add(name);
                       fn(invoke);
                     })};
  };
  return std::make_unique<shell::CommandFamily>(
      "test", shell::CommandTable{
                  recorded("echo", [](shell::Invoke& invoke) { invoke.respond(invoke.args); }),
                  recorded("note", [](shell::Invoke& invoke) { invoke.respond(json("noted")); }),
                  recorded("boom", [](shell::Invoke&) { throw std::runtime_error("kaput"); }),
                  recorded("twice",
                           [](shell::Invoke& invoke) {
                             // Of the two answers, only "first" is expected to reach the caller;
                             // the routing test checks that.
                             invoke.respond(json("first"));
                             invoke.respond(json("second"));
                           }),
              });
}

shell::WindowSpec main_spec() {
  shell::WindowSpec spec;
  // The label has to be "main", the only window that grant_local admits.
  spec.label = "main";
  return spec;
}

// Grants `key` to the built-in origin's pages in the window `main`.
void grant_local(acl::PermissionSet& set, const std::string& key) {
  acl::CommandGrant grant;
  grant.windows.emplace_back("main");
  grant.origin = acl::LocalOrigin{};
  // Appends rather than replaces, so a key can hold several grants.
  set.allowed_commands[key].push_back(std::move(grant));
}

class BridgeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (ran_, fake_, bridge_), so ran_ exists before make()
  // captures it; the window is built only after both.
  BridgeTest() : fake_(make(ran_)), bridge_(fake_.app, 2) { window_ = *fake_.app.build_window(main_spec()); }

  static shell::fake::FakeApp make(const std::shared_ptr<Ran>& ran) {
    // Starts from the real context so real keys such as plugin:app|version exist; the at() call
    // below throws if that key is missing.
    shell::AppContext context = context::build_app_context();
    for (const char* key :
         {"plugin:test|echo", "plugin:test|boom", "plugin:test|twice", "plugin:test|missing",
          "plugin:ghost|walk", "own_command", "plugin:event|listen", "plugin:event|emit"})
      grant_local(context.permissions, key);
    // Granted as the real `plugin:app|version` is: to both the built-in and the server's pages.
    context.permissions.allowed_commands["plugin:test|note"] =
        context.permissions.allowed_commands.at("plugin:app|version");
    // The fake is built first and its inner state filled in afterwards: the invoke key, the core
    // plugins plus the test plugin, then each plugin's commands.
    auto fake = shell::fake::make_fake_app(std::move(context));
    auto& inner = *fake.app.inner();
    inner.invoke_key = kKey;
    inner.plugins = core::make_core_plugins();
    inner.plugins.push_back(make_test_plugin(ran));
    // Each add is checked, so a clash shows here and not later as a routing error.
    for (const auto& plugin : inner.plugins) EXPECT_TRUE(inner.commands.add(*plugin));
    // own_command answers what the bridge told it about the caller, so the tests see the page URL,
    // local flag, webview label and document as the bridge passed them.
    EXPECT_TRUE(inner.commands.add("own_command", [ran](shell::Invoke& invoke) {
      ran->add(invoke.command);
      invoke.respond(json{{"local", invoke.local},
                          {"url", invoke.page_url},
                          {"webview", invoke.webview_label},
                          {"document", invoke.document}});
    }));
    return fake;
  }

  // The relay's text for `body` sent by a document at `url`.
  static std::string envelope(const std::string& body, const std::string& url = "velkora://localhost/",
                              const std::string& token = kToken) {
    // The relay's format, one field per line: token, call id, page URL, then the body. Every
    // envelope uses call id 7, which the synchronous-answer test checks.
    return token + "\n7\n" + url + "\n" + body;
  }

  Sender sender(const std::string& committed = "velkora://localhost/") const {
    return Sender{*window_, "main", committed, kDocument, kToken};
  }

  // Sends `body` as the document at `url` (also the committed one unless given) and waits
  // (bounded) for the answer.
  shell::CommandResult send(const std::string& body, const std::string& url = "velkora://localhost/",
                            std::optional<std::string> committed = std::nullopt) {
    // Unless `committed` is given, the committed URL equals the sending one, so only the sender's
    // URL decides.
    return send_raw(envelope(body, url), sender(committed.value_or(url)));
  }

  shell::CommandResult send_raw(const std::string& message, const Sender& from) {
    // The promise is shared with the callback, so an answer that arrives after the wait gave up
    // still has something to write into.
    auto answer = std::make_shared<std::promise<shell::CommandResult>>();
    auto answered = answer->get_future();
    bridge_.dispatch(message, from,
                     [answer](CallId, shell::CommandResult result) { answer->set_value(std::move(result)); });
    // The bounded wait turns a call that is never answered into a failed case instead of a hung
    // test.
    if (answered.wait_for(10s) != std::future_status::ready) return std::unexpected(json("no answer"));
    return answered.get();
  }

  static std::string call(const std::string& cmd, const json& args = json::object()) {
    return json{{"key", kKey}, {"cmd", cmd}, {"args", args}}.dump();
  }

  // Whether a call ran: refused calls must not, whatever they answer.
  static bool must_not_run(const shell::CommandResult& expected) {
    // Refusals are ACL denials, malformed messages and gone pages. Errors such as "not available"
    // or "failed: kaput" come from lookup or from the handler and may follow a run, so they are
    // not checked.
    if (expected) return false;
    const std::string text = expected.error().is_string() ? expected.error().get<std::string>() : "";
    return text.ends_with(" not allowed by ACL") || text.starts_with("invalid ") ||
           text == "the calling page has gone";
  }

  std::shared_ptr<Ran> ran_ = std::make_shared<Ran>();
  shell::fake::FakeApp fake_;
  Bridge bridge_;
  std::optional<shell::Window> window_;
};

TEST_F(BridgeTest, RoutesAdmittedCommandsAndAnswersEveryOtherCallWithAnError) {
  struct Case {
    std::string message;
    std::string url;
    shell::CommandResult expected;
  };
  // Host case does not decide locality: the own_command case below sends "LOCALHOST" and still
  // expects local true.
  const std::string local = "velkora://localhost/";
  const std::vector<Case> cases = {
      {call("plugin:app|version"), local, json("1.0.3")},
      {call("plugin:app|version"), kServerPage, json("1.0.3")},
      {call("plugin:test|echo", {{"a", 1}}), local, json{{"a", 1}}},
      {call("own_command"), "velkora://LOCALHOST/x?y#z",
       json{{"local", true},
            {"url", "velkora://LOCALHOST/x?y#z"},
            {"webview", "main"},
            {"document", kDocument}}},
      // Allowed by the set, but nothing answers to it.
      {call("plugin:ghost|walk"), local, std::unexpected(json("command plugin:ghost|walk is not available"))},
      {call("plugin:test|missing"), local, std::unexpected(json("command missing not found in plugin test"))},
      {call("plugin:test|boom"), local, std::unexpected(json("command plugin:test|boom failed: kaput"))},
      {call("plugin:test|twice"), local, json("first")},
      // Refused before anything runs.
      {call("plugin:test|echo"), kServerPage,
       std::unexpected(json("Command plugin:test|echo not allowed by ACL"))},
      {call("own_command"), kServerPage, std::unexpected(json("Command own_command not allowed by ACL"))},
      {call("plugin:test|note"), "http://localhost:3000/",
       std::unexpected(json("Command plugin:test|note not allowed by ACL"))},
      {call("plugin:test|note"), "not a url",
       std::unexpected(json("Command plugin:test|note not allowed by ACL"))},
      {call("plugin:test|note"), "", std::unexpected(json("Command plugin:test|note not allowed by ACL"))},
      {json{{"key", std::string(kKey, 31) + "0"}, {"cmd", "plugin:test|note"}}.dump(), local,
       std::unexpected(json("invalid invoke key"))},
      {json{{"cmd", "plugin:test|note"}}.dump(), local, std::unexpected(json("invalid invoke key"))},
      {json{{"key", 5}, {"cmd", "plugin:test|note"}}.dump(), local,
       std::unexpected(json("invalid invoke key"))},
      {"[1,2]", local, std::unexpected(json("invalid page command: not a JSON object"))},
      {"{\"key\":", local, std::unexpected(json("invalid page command: not a JSON object"))},
      {json{{"key", kKey}, {"cmd", ""}}.dump(), local,
       std::unexpected(json("invalid page command: `cmd` must be a non-empty string"))},
      {json{{"key", kKey}, {"cmd", "plugin:test|note"}, {"args", "x"}}.dump(), local,
       std::unexpected(json("invalid page command: `args` must be an object"))},
      {json{{"key", kKey}, {"cmd", "plugin:app|version"}, {"args", nullptr}}.dump(), local, json("1.0.3")},
  };
  for (const Case& c : cases) {
    // Size before each call, so a refused call that still recorded a run shows up against its own
    // case.
    const std::size_t before = ran_->names().size();
    EXPECT_EQ(send(c.message, c.url), c.expected) << c.message << " from " << c.url;
    if (must_not_run(c.expected)) {
      EXPECT_EQ(ran_->names().size(), before) << c.message << " ran from " << c.url;
    }
  }
  // The commands that were admitted ran, once each, and only those ("missing" has no handler).
  EXPECT_EQ(ran_->names(), (std::vector<std::string>{"echo", "own_command", "boom", "twice"}));
}

// Each case sets the sending document's URL and token apart from the committed URL, so the test
// can check which of the two the grant follows.
TEST_F(BridgeTest, TheCallerIsTheSendingDocumentAndItMustStillBeTheCommittedOne) {
  const auto refused = std::unexpected(json("Command plugin:test|note not allowed by ACL"));
  const auto gone = std::unexpected(json("the calling page has gone"));
  const auto noted = json("noted");
  const std::string note = call("plugin:test|note");
  struct Case {
    std::string message;
    Sender from;
    shell::CommandResult expected;
  };
  const std::vector<Case> cases = {
      // While a trusted URL loads, the outside document still runs: its own URL decides.
      {envelope(note, "https://outside.example/"), sender(kServerPage), refused},
      {envelope(note, kServerPage), sender("https://outside.example/"), refused},
      {envelope(note, "velkora://localhost/"), sender(kServerPage), refused},
      // The same origin on another path (history.pushState) is the same caller.
      {envelope(note, "http://127.0.0.1:3000/other?q"), sender(kServerPage), noted},
      {envelope(note, "http://127.0.0.1:3000/"), sender("http://127.0.0.1:80/"), refused},
      {envelope(note, "velkora://localhost:1/"), sender("velkora://localhost/"), refused},
      {envelope(note, "velkora://LOCALHOST/x"), sender("velkora://localhost/"), noted},
      // A document that is no longer the committed one, or none at all.
      {envelope(note, kServerPage, "fedcba9876543210fedcba9876543210"), sender(kServerPage), gone},
      {envelope(note, kServerPage, ""), sender(kServerPage), gone},
      {envelope(note), Sender{*window_, "main", "velkora://localhost/", 0, ""}, gone},
      {envelope(note), Sender{*window_, "main", "velkora://localhost/", kDocument, ""}, gone},
      // What only the relay writes.
      {note, sender(), std::unexpected(json("invalid page command: no sender"))},
      {std::string(kToken) + "\n" + note, sender(), std::unexpected(json("invalid page command: no sender"))},
      {std::string(kToken) + "\nx\nvelkora://localhost/\n" + note, sender(),
       std::unexpected(json("invalid page command: no call id"))},
      {std::string(kToken) + "\n99999999999999999\nvelkora://localhost/\n" + note, sender(),
       std::unexpected(json("invalid page command: no call id"))},
  };
  // A case that answers without an error must have run exactly once, and a refused one not at all.
  for (const Case& c : cases) {
    const std::size_t before = ran_->names().size();
    // Both messages name the committed URL, since the sender's is already in the message text.
    EXPECT_EQ(send_raw(c.message, c.from), c.expected) << c.message << " committed " << c.from.committed_url;
    EXPECT_EQ(ran_->names().size(), before + (c.expected ? 1 : 0))
        << c.message << " committed " << c.from.committed_url;
  }
}

TEST_F(BridgeTest, OversizedAndDeepMessagesAreRefusedWithoutEchoingThem) {
  // "plugin:test|" is 12 bytes, so 300 more makes a 312-byte name, over the 256-byte limit.
  const std::string long_name = "plugin:test|" + std::string(300, 'x');
  EXPECT_EQ(
      send(call(long_name)),
      shell::CommandResult(std::unexpected(json("invalid page command: `cmd` is longer than 256 bytes"))));
  // 12 + 244 = 256 bytes: a name at the limit passes the length check and is refused only by the
  // ACL, with the name in full.
  EXPECT_EQ(send(call("plugin:test|" + std::string(256 - 12, 'x'))),
            shell::CommandResult(std::unexpected(
                json("Command plugin:test|" + std::string(244, 'x') + " not allowed by ACL"))));
  // Past the cap nothing is even parsed.
  std::string huge = envelope(call("plugin:test|echo", {{"blob", ""}}));
  // The text grows by kMaxMessageBytes, which puts it over the cap whatever the rest measures; the
  // error does not echo it back.
  huge.insert(huge.size() - 3, kMaxMessageBytes, 'x');
  EXPECT_EQ(send_raw(huge, sender()),
            shell::CommandResult(std::unexpected(json("invalid page command: longer than 64 MiB"))));
  // Releases the large buffer before the depth checks.
  huge.clear();
  huge.shrink_to_fit();

  // nested(d) has depth d; with_args_depth(d) adds the `args` object for a total of d.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto with_args_depth = [&](std::size_t depth) {
    // `args` is one level; its member holds the rest.
    return R"({"key":")" + std::string(kKey) + R"(","cmd":"plugin:test|echo","args":{"v":)" +
           nested(depth - 1) + "}}";
  };
  const auto deep = std::unexpected(json("invalid page command: arguments nest deeper than 128 levels"));
  // At the bound, args come back unchanged; one level more and a million levels both get the same
  // refusal.
  EXPECT_EQ(send(with_args_depth(kMaxArgsDepth)), json::parse(with_args_depth(kMaxArgsDepth))["args"]);
  EXPECT_EQ(send(with_args_depth(kMaxArgsDepth + 1)), shell::CommandResult(deep));
  EXPECT_EQ(send(with_args_depth(1'000'000)), shell::CommandResult(deep));
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(send(call("plugin:test|echo", {{"t", std::string(5000, '[')}})),
            json({{"t", std::string(5000, '[')}}));
}

TEST(JsonDepth, CountsNestingOutsideStrings) {
  // Only brackets outside strings count, escaped quotes do not end a string, and depth is the
  // deepest point reached. Closers with nothing open do not go below zero ("]]]][" is 1), and
  // opens never closed still count ("[[[" is 3).
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"1", 0},
      {"{}", 1},
      {"[[],[[]]]", 3},
      {R"(["[[["])", 1},
      {R"(["\"[["])", 1},
      {R"(["\\",[]])", 2},
      {"]]]][", 1},
      {"[[[", 3},
      {R"({"a":{"b":[{}]}})", 4},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_depth(text), depth) << text;
}

TEST_F(BridgeTest, CommandsThatNeverBlockAreAnsweredBeforeDispatchReturns) {
  std::optional<shell::CommandResult> answer;
  // The callback sets `answer` synchronously; the check after dispatch shows version is answered
  // before it returns, with the envelope's call id 7.
  bridge_.dispatch(envelope(call("plugin:app|version")), sender(),
                   [&](CallId call, shell::CommandResult result) {
                     EXPECT_EQ(call, 7u);
                     answer = std::move(result);
                   });
  EXPECT_EQ(answer, shell::CommandResult(json("1.0.3")));
}

// An event's payload nests inside the command's arguments ({"event", "payload"}): one at the
// bound reaches the listener, one past it is refused before anything is copied.
TEST_F(BridgeTest, EventPayloadsAtTheDepthBoundAreDeliveredAndDeeperOnesRefused) {
  // The cast relies on the fake backend building FakeWindow objects.
  auto* window = static_cast<shell::fake::FakeWindow*>(window_->core().get());
  // Starting a page load gives the window a current document, and the sender below uses that
  // number instead of kDocument.
  window->page_load("velkora://localhost/", shell::PageLoadEvent::Started);
  const Sender from{*window_, "main", "velkora://localhost/", window->document(), kToken};
  ASSERT_TRUE(send_raw(envelope(call("plugin:event|listen", {{"event", "deep"}, {"handler", 3}})), from));
  const auto payload = [](std::size_t depth) {
    json value = 1;
    for (std::size_t i = 0; i < depth; ++i) value = json::array({std::move(value)});
    return value;
  };
  // The payload sits one level inside args, so payload(most) brings args to exactly kMaxArgsDepth.
  const std::size_t most = kMaxArgsDepth - 1;
  EXPECT_EQ(
      send_raw(envelope(call("plugin:event|emit", {{"event", "deep"}, {"payload", payload(most)}})), from),
      shell::CommandResult(nullptr));
  // Exactly one callback: the delivery to the listener registered above.
  ASSERT_EQ(window->callbacks().size(), 1u);
  EXPECT_EQ(window->callbacks()[0].payload["payload"], payload(most));
  EXPECT_EQ(send_raw(envelope(call("plugin:event|emit", {{"event", "deep"}, {"payload", payload(most + 1)}})),
                     from),
            shell::CommandResult(
                std::unexpected(json("invalid page command: arguments nest deeper than 128 levels"))));
  // The refused emit reached no listener.
  EXPECT_EQ(window->callbacks().size(), 1u);
}

TEST_F(BridgeTest, KeepsServingAfterFailuresAndUnderLoad) {
  std::vector<std::future<shell::CommandResult>> answers;
  // Even i sends echo and odd i sends boom, so 1000 handlers throw among 1000 that answer.
  for (int i = 0; i < 2000; ++i) {
    auto answer = std::make_shared<std::promise<shell::CommandResult>>();
    answers.push_back(answer->get_future());
    bridge_.dispatch(envelope(call(i % 2 ? "plugin:test|boom" : "plugin:test|echo", {{"i", i}})), sender(),
                     [answer](CallId, shell::CommandResult result) { answer->set_value(std::move(result)); });
  }
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready) << i;
    const auto result = answers[i].get();
    // Each answer matches its own call: echo succeeds and boom fails, with none lost or swapped.
    EXPECT_EQ(result.has_value(), i % 2 == 0) << i;
  }
  // Once all 2000 are answered, a fresh call still works.
  EXPECT_EQ(send(call("plugin:app|version")), json("1.0.3"));
}

TEST(BridgeLifetime, AnApplicationThatHasGoneAnswersAnError) {
  auto fake = shell::fake::make_fake_app(context::build_app_context());
  auto window = *fake.app.build_window(main_spec());
  // The bridge is built while the first application still exists.
  auto bridge = std::make_unique<Bridge>(fake.app, 1);
  std::optional<shell::CommandResult> answer;
  fake = shell::fake::make_fake_app();  // the last handle on the first application goes
  bridge->dispatch(std::string(kToken) + "\n1\nvelkora://localhost/\n{}",
                   Sender{window, "main", "velkora://localhost/", 1, kToken},
                   [&](CallId, shell::CommandResult result) { answer = std::move(result); });
  // The error answer comes before dispatch returns, even though nothing is left to run the call.
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, shell::CommandResult(std::unexpected(json("the application has gone"))));
}

TEST(BuiltinOrigin, EveryPathFallsBackToTheSplashPageAsHtml) {
  const auto context = context::build_app_context();
  for (const char* path : {"/", "/index.html", "/index", "/missing/deep/path", "", "/a.js"}) {
    // Every path, even one ending in .js, gets the same HTML page; the fixed body size shows it is
    // the same page each time.
    const auto response = serve_builtin(*context.assets, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->content_type, "text/html") << path;
    EXPECT_EQ(response->body.size(), 513u) << path;
  }
  // content_type_for maps by extension and uses octet-stream when there is none.
  EXPECT_EQ(content_type_for("/app.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace velkora::bridge
