/*
 * Drives the opener plugin through its command entry point, with a recording system handler in
 * place of the real one, so each test sees exactly which URLs and paths reach the platform layer.
 * Each call builds the command key "plugin:opener|<command>" and checks it against the app's
 * permission set as a local caller from the main window. It then passes the resulting access, or
 * an empty one, into a test invocation that must be answered exactly once. The handler records
 * every request before it looks at its preset failure, so a request the plugin refuses leaves no
 * record, while one the handler rejects is still recorded.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/acl/check.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/fake/fake_backend.hpp"
#include "src/context/permissions.hpp"
#include "tests/support/invoke.hpp"
#include "tests/support/temp_dir.hpp"

namespace velkora::plugins {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = shell::CommandResult;

// Appends every request before consulting `fail`, which lets a test tell a request refused by the
// plugin (nothing recorded) from one the handler rejected (recorded, then failed).
class RecordingHandler : public SystemHandler {
 public:
  std::expected<void, std::string> open_url(const std::string& url) override {
    opened.push_back(url);
    if (!fail.empty()) return std::unexpected(fail);
    return {};
  }
  std::expected<void, std::string> reveal(const fs::path& path) override {
    revealed.push_back(path);
    if (!fail.empty()) return std::unexpected(fail);
    return {};
  }
  std::vector<std::string> opened;
  std::vector<fs::path> revealed;
  // When non-empty, both methods return it as their error; empty means success.
  std::string fail;
};

class OpenerTest : public ::testing::Test {
 protected:
  // Asks the app's own permission set what this command may do for a local caller in the main
  // window; if that check fails, the call still goes ahead with a default access, so the plugin's
  // own scope check is what produces the refusal.
  Answer call(std::string_view command, Json args) {
    const std::string key = "plugin:opener|" + std::string(command);
    auto access = acl::check_command(set_, key, "main", "main", acl::LocalCaller{});
    return call_with(command, std::move(args), access ? std::move(*access) : acl::CommandAccess{});
  }
  // Insists on exactly one answer; a missing answer becomes the error "no answer", so the
  // comparisons that follow fail visibly instead of reading an empty optional.
  Answer call_with(std::string_view command, Json args, acl::CommandAccess access) {
    testing::TestInvoke call(fake_.app, "plugin:opener|" + std::string(command), std::move(args));
    plugin_->invoke(command, call.access(std::move(access)).invoke());
    EXPECT_EQ(call.answers(), 1);
    return call.answer().value_or(std::unexpected(Json("no answer")));
  }
  // Empty for a success; otherwise the error must hold a JSON string, as every expected error here
  // does.
  static std::string error_of(const Answer& answer) {
    return answer ? "" : answer.error().get<std::string>();
  }

  acl::PermissionSet set_ = context::build_permission_set();
  shell::fake::FakeApp fake_ = shell::fake::make_fake_app();
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  // Declared after handler_ because members initialize in declaration order, so the handler
  // already exists when the plugin is built around it.
  std::unique_ptr<shell::Plugin> plugin_ = make_opener_plugin(handler_);
};

TEST_F(OpenerTest, OpensWebMailAndTelephoneAddressesOnly) {
  struct Case {
    std::string url;
    std::string handed;  // what the handler receives; empty: refused
  };
  // Accepted URLs come back normalized by the parser: a bare host gains a trailing slash, and the
  // scheme and host are lower-cased while the path keeps its case. Anything outside http, https,
  // mailto and tel is refused, including mixed-case and look-alike schemes.
  const std::vector<Case> cases = {
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
      {"http://example.com", "http://example.com/"},
      {"HTTPS://Example.COM/Path", "https://example.com/Path"},
      {"mailto:someone@example.com?subject=Hi", "mailto:someone@example.com?subject=Hi"},
      {"tel:+1-555-0100", "tel:+1-555-0100"},
      {"javascript:alert(1)", ""},
      {"JavaScript:alert(1)//https://x", ""},
      {"file:///etc/passwd", ""},
      {"data:text/html,<script>alert(1)</script>", ""},
      {"velkora://localhost/index.html", ""},
      {"myapp://do-something", ""},
      {"ftp://example.com/", ""},
      {"httpx://example.com/", ""},
      {"about:blank", ""},
      {"blob:https://example.com/uuid", ""},
  };
  for (const Case& c : cases) {
    // Cleared each round so the equality check below sees only this case's request.
    handler_->opened.clear();
    const Answer answer = call("open_url", {{"url", c.url}});
    if (c.handed.empty()) {
      EXPECT_NE(error_of(answer).find("is not allowed by the opener scope"), std::string::npos)
          << c.url << ": " << error_of(answer);
      EXPECT_TRUE(handler_->opened.empty()) << c.url;
    } else {
      // A success is answered with JSON null.
      EXPECT_EQ(answer, Answer(Json())) << c.url << ": " << error_of(answer);
      EXPECT_EQ(handler_->opened, std::vector<std::string>{c.handed}) << c.url;
    }
  }
}

TEST_F(OpenerTest, BadArgumentsAndFailuresAreReported) {
  // A missing key and a non-string value give the same message.
  EXPECT_EQ(error_of(call("open_url", Json::object())), "argument url must be a string");
  EXPECT_EQ(error_of(call("open_url", {{"url", 3}})), "argument url must be a string");
  // Strings that do not parse as an absolute URL fail before the scope check; only the prefix of
  // the message is fixed.
  EXPECT_TRUE(
      error_of(call("open_url", {{"url", "not a url"}})).starts_with("argument url is not a valid URL"));
  EXPECT_TRUE(
      error_of(call("open_url", {{"url", "/relative"}})).starts_with("argument url is not a valid URL"));
  // None of the malformed calls reached the handler.
  EXPECT_TRUE(handler_->opened.empty());
  // Without the opener's scope nothing is admitted.
  EXPECT_NE(error_of(call_with("open_url", {{"url", "https://example.com/"}}, {})).find("not allowed"),
            std::string::npos);
  EXPECT_TRUE(handler_->opened.empty());
  // With the handler failing, a URL the scope admits is passed on, and the handler's own message
  // comes back unchanged.
  handler_->fail = "no handler could open it";
  EXPECT_EQ(error_of(call("open_url", {{"url", "https://example.com/"}})), "no handler could open it");
  // An unknown command is rejected by the plugin, naming both the command and the plugin.
  EXPECT_EQ(error_of(call("open_path", {{"path", "/etc"}})), "command open_path not found in plugin opener");
}

TEST_F(OpenerTest, RevealsExistingItemsOnly) {
  testing::TempDir dir;
  // Canonical form of the temporary folder, so the expected paths match the resolved ones the
  // handler receives.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "folder");
  std::ofstream(real / "folder" / "item.txt") << "x";
  // A symlinked folder, to show that paths are resolved before they reach the handler.
  fs::create_directory_symlink(real / "folder", real / "alias");

  EXPECT_EQ(call("reveal_item_in_dir", {{"path", (real / "folder" / "item.txt").string()}}), Answer(Json()));
  EXPECT_EQ(call("reveal_item_in_dir", {{"path", (real / "alias" / "item.txt").string()}}), Answer(Json()));
  EXPECT_EQ(call("reveal_item_in_dir", {{"path", (real / "folder" / "..").string()}}), Answer(Json()));
  // All three arrive canonical: the link resolves to the real folder, and `folder/..` collapses to
  // the temporary folder itself.
  EXPECT_EQ(handler_->revealed,
            (std::vector<fs::path>{real / "folder" / "item.txt", real / "folder" / "item.txt", real}));

  handler_->revealed.clear();
  // The NUL case builds the two bytes, a zero byte then 'x', explicitly, because a plain literal
  // would stop at the zero byte.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"path", (real / "missing.txt").string()}}, "no item at " + (real / "missing.txt").string()},
      {{{"path", "folder/item.txt"}}, "argument path must be absolute"},
      {{{"path", (real / "folder").string() + std::string("\0x", 2)}}, "argument path contains a NUL byte"},
      {{{"path", 1}}, "argument path must be a string"},
  };
  for (const auto& [args, expected] : refused)
    EXPECT_EQ(error_of(call("reveal_item_in_dir", args)), expected);
  EXPECT_TRUE(handler_->revealed.empty());
}

}  // namespace
}  // namespace velkora::plugins
