// The window, web-view and event families build exactly the commands the permission set grants.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core_test_support.hpp"
#include "src/context/manifests.hpp"
#include "src/context/permissions.hpp"

namespace velkora::testing {
namespace {

// True only when there is an answer, it is an error, and its text is exactly the not-found message
// for this command and family; any other error, or a success, counts as built.
bool not_built(const std::optional<Answer>& answer, const std::string& command, const std::string& family) {
  return answer && !*answer && answer->error() == "command " + command + " not found in plugin " + family;
}

// Every command that the core window, webview and event manifests allow is called once, and it
// must answer unless the permission set grants its key.
TEST(CoreFamilies, BuildEveryGrantedCommandOfTheirModulesAndNoOther) {
  const auto set = context::build_permission_set();
  const auto manifests = context::build_manifests();
  std::set<std::string> granted;
  for (const auto& [key, grants] : set.allowed_commands) granted.insert(key);

  std::size_t built = 0;
  for (const std::string family : {"window", "webview", "event"}) {
    std::set<std::string> commands;
    for (const auto& [id, permission] : manifests.at("core:" + family).permissions)
      for (const auto& c : permission.commands_allow) commands.insert(c);
    ASSERT_FALSE(commands.empty()) << family;
    for (const auto& command : commands) {
      // Each call gets fresh windows: a granted action may close the caller's.
      CoreFixture core;
      // The key has the same plugin:family|command form as the permission set's keys, so the
      // contains check below compares like with like.
      const std::string key = "plugin:" + family + "|" + command;
      const auto answer = core.call(key, {{"label", "login"}}, core.main());
      ASSERT_TRUE(answer) << key << " gave no answer";
      if (granted.contains(key)) {
        EXPECT_FALSE(not_built(answer, command, family)) << key << " is granted but not built";
        ++built;
      } else {
        EXPECT_TRUE(not_built(answer, command, family)) << key << " is not granted but answers";
      }
    }
  }
  // The total over all three families must equal this sum exactly, so granting or dropping any one
  // command changes it.
  EXPECT_EQ(built, 35u + 5u + 4u);

  CoreFixture core;
  // The app family's listener commands must be granted too, and each answers success with a null
  // value.
  for (const std::string command : {"register_listener", "remove_listener"}) {
    ASSERT_TRUE(granted.contains("plugin:app|" + command));
    const auto answer =
        core.call("plugin:app|" + command, {{"event", "resumed"}, {"handler", 1}}, core.main());
    ASSERT_TRUE(answer && *answer) << command << ": " << (answer ? answer->error().dump() : "no answer");
    EXPECT_EQ(**answer, nullptr) << command;
  }
}

}  // namespace
}  // namespace velkora::testing
