/*
 * Tests the check that picks sign-in hosts and the command that clears their cookies. The host
 * test builds names around the two configured sign-in domains and expects a byte-for-byte suffix
 * match on a label boundary, with no case folding and no trailing-dot trimming. The cookie tests
 * seed the fake backend's website data with set_sites, call the command from a fake window through
 * clear_from, then read back which sites were removed and in how many requests. Every cookie test
 * starts with set_sites because all of them read and change the same store.
 */
#include "src/app/sign_in.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/shell/fake/fake_backend.hpp"
#include "platform/shell/fake/fake_website_data.hpp"
#include "src/app/commands.hpp"
#include "src/context/build_settings.hpp"
#include "tests/support/invoke.hpp"

using namespace velkora;
using namespace std::chrono_literals;

TEST(SignInHost, MatchesTheDomainsAndTheirSubdomainsByteForByte) {
  // Index 0 is used as the hosted domain and index 1 as Google's; the cases depend on that order,
  // and the bare top-level case needs a dot in index 1.
  const std::string hosted(context::kSignInDomains[0]);
  const std::string google(context::kSignInDomains[1]);
  struct Case {
    std::string name;
    bool match;
  } cases[] = {
      {google, true},
      {"accounts." + google, true},
      {"a.b." + google, true},
      {hosted, true},
      {"velkora.auth.us-east-1." + hosted, true},
      {"not" + google, false},                       // a longer second-level name
      {google.substr(google.find('.') + 1), false},  // the bare top-level name
      {"ACCOUNTS.GOOGLE.COM", false},                // no case folding
      {"accounts." + google + ".", false},           // trailing dot kept
      {"." + google, true},                          // an empty label in front still ends with "." + domain
      {google + ".evil.example", false},
      {"", false},
  };
  // The name is printed in quotes so that an empty name or a trailing dot shows up in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(app::is_sign_in_host(c.name), c.match) << '"' << c.name << '"';
}

namespace {

using Answer = shell::CommandResult;

// Calls the command from `window` as the bridge would. It answers before it returns.
std::optional<Answer> clear_from(const std::shared_ptr<shell::fake::FakeWindow>& window) {
  auto fake = shell::fake::make_fake_app();
  // TestInvoke records each answer the command gives, so the count below catches a command that
  // answers twice or not at all.
  velkora::testing::TestInvoke call(fake.app, app::kClearSignInCookies);
  app::clear_sign_in_cookies(call.from(shell::Window(window)).invoke());
  EXPECT_EQ(call.answers(), 1);
  return call.answer();
}

}  // namespace

// Only this one handler is registered; the near misses (one letter short, one extra, other case,
// empty, the same name under a plugin prefix) must all get the registry's not-available error, so
// lookup is by exact key.
TEST(ClearSignInCookies, OnlyItsOwnKeyReachesIt) {
  auto fake = shell::fake::make_fake_app();
  shell::CommandRegistry commands;
  ASSERT_TRUE(commands.add(app::kClearSignInCookies, app::clear_sign_in_cookies));
  auto window = std::make_shared<shell::fake::FakeWindow>(shell::WindowSpec());
  for (const char* name : {"clear_sign_in_cookie", "clear_sign_in_cookiesx", "Clear_sign_in_cookies", "",
                           "plugin:app|clear_sign_in_cookies"}) {
    velkora::testing::TestInvoke call(fake.app, name);
    commands.run(call.from(shell::Window(window)).invoke());
    EXPECT_EQ(call.answer(),
              Answer(std::unexpected(nlohmann::json("command " + std::string(name) + " is not available"))))
        << name;
  }
}

// Also forgets earlier removals, so a test sees only the requests made by its own call; the write
// is done under the store's own mutex.
void set_sites(std::vector<std::string> sites) {
  auto& data = shell::fake::website_data();
  std::lock_guard lock(data.mutex);
  data.sites = std::move(sites);
  data.removals.clear();
}

TEST(ClearSignInCookies, RemovesOnlySignInRecordsInOneRequestAndAnswersNull) {
  const std::string google(context::kSignInDomains[1]);
  const std::string hosted(context::kSignInDomains[0]);
  // Besides the two sign-in hosts, the list holds an unrelated site, a bare address and the
  // look-alike "not"+domain, and all three must survive.
  set_sites({"example.org", "accounts." + google, "127.0.0.1", "eu.auth." + hosted, "not" + google});
  const auto result = clear_from(std::make_shared<shell::fake::FakeWindow>(shell::WindowSpec()));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_TRUE((*result)->is_null());
  auto& data = shell::fake::website_data();
  std::lock_guard lock(data.mutex);
  // Both matches go in a single request, in the order the sites were listed, not in one request
  // per site.
  ASSERT_EQ(data.removals.size(), 1u);
  EXPECT_THAT(data.removals[0], ::testing::ElementsAre("accounts." + google, "eu.auth." + hosted));
  EXPECT_THAT(data.sites, ::testing::ElementsAre("example.org", "127.0.0.1", "not" + google));
}

TEST(ClearSignInCookies, NothingToRemoveMakesNoRemovalAndAClosedWindowFails) {
  set_sites({"example.org"});
  auto window = std::make_shared<shell::fake::FakeWindow>(shell::WindowSpec());
  // A window with no sign-in sites still gets a null answer.
  const auto found_nothing = clear_from(window);
  ASSERT_TRUE(found_nothing);
  ASSERT_TRUE(*found_nothing);
  EXPECT_TRUE((*found_nothing)->is_null());
  {
    auto& data = shell::fake::website_data();
    std::lock_guard lock(data.mutex);
    // No matches means no request at all, not one with an empty list.
    EXPECT_TRUE(data.removals.empty());
  }
  // The second call comes from the same window once it is closed: it still gets exactly one
  // answer, and that answer is the webview send error.
  window->close();
  const auto closed = clear_from(window);
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error(), "runtime error: failed to send message to the webview");
}
