/*
 * Checks which folder home_folder returns for four HOME settings: by default any non-empty HOME is
 * used as it is, while HomeRule::Absolute also demands an absolute path. Otherwise both fall back
 * to the current user's home from the password database.
 */
#include "platform/util/home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "tests/support/scoped_env.hpp"

using velkora::util::home_folder;
using velkora::util::HomeRule;

TEST(HomeFolder, HomeWhenItPassesTheRuleElseThePasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  // The fallback is the expected value in three cases, so the account must have an absolute home.
  ASSERT_TRUE(entry && entry->pw_dir && entry->pw_dir[0] == '/') << "the test needs an account with a home";
  const std::filesystem::path account = entry->pw_dir;
  struct Case {
    std::optional<std::string> home;
    std::filesystem::path not_empty, absolute;
  } cases[] = {
      {"/home/a b", "/home/a b", "/home/a b"},
      {"", account, account},
      {std::nullopt, account, account},
      {"relative/home", "relative/home", account},
  };
  for (const auto& c : cases) {
    velkora::testing::ScopedEnv env;
    if (c.home)
      env.set("HOME", *c.home);
    else
      env.unset("HOME");
    EXPECT_EQ(home_folder(), c.not_empty) << c.home.value_or("(unset)");
    EXPECT_EQ(home_folder(HomeRule::Absolute), c.absolute) << c.home.value_or("(unset)");
  }
}
