// The page commands the program registers, the keys its permission set admits and the README's
// "Page commands" section name the same commands: a command added, dropped or renamed in one
// place and not the others fails here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "src/app/run.hpp"
#include "src/context/app_context.hpp"

namespace velkora::app {
namespace {

using Keys = std::set<std::string>;

// Commands the program carries that no page may call: handlers kept for a grant the permission
// set does not make today. Each needs its reason here.
const Keys kUnreachable = {};

Keys allowed_keys(const shell::AppContext& context) {
  Keys keys;
  for (const auto& [key, grants] : context.permissions.allowed_commands) keys.insert(key);
  return keys;
}

// The commands the README's "Page commands" section lists: table rows name them in their first
// column, list items in their first code span, under a heading that gives the key's prefix
// ("(`plugin:NAME|...`)"); a heading naming a whole key names that command.
Keys readme_keys(const std::string& text, std::vector<std::string>& problems) {
  static const std::regex name_re("^[a-z_]+$");
  static const std::regex prefix_re("`(plugin:[a-z_]+\\|)[A-Z]+`");
  static const std::regex whole_key_re("\\(`([a-z_]+)`");
  static const std::regex code_re("`([^`]*)`");
  Keys keys;
  std::istringstream in(text);
  std::string line, prefix;
  bool inside = false;
  const auto add = [&](const std::string& name) {
    if (!std::regex_match(name, name_re)) return;
    if (prefix.empty())
      problems.push_back("`" + name + "` is listed under no command family");
    else
      keys.insert(prefix + name);
  };
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      inside = line == "## Page commands";
      continue;
    }
    if (!inside) continue;
    std::smatch m;
    if (line.starts_with("###")) {
      prefix.clear();
      if (std::regex_search(line, m, prefix_re))
        prefix = m[1];
      else if (std::regex_search(line, m, whole_key_re))
        keys.insert(m[1]);
    } else if (line.starts_with("| ")) {
      const std::string first = line.substr(1, line.find('|', 1) - 1);
      for (std::sregex_iterator it(first.begin(), first.end(), code_re), end; it != end; ++it) add((*it)[1]);
    } else if (line.starts_with("- `") && std::regex_search(line, m, code_re)) {
      add(m[1]);
    }
  }
  return keys;
}

Keys difference(const Keys& a, const Keys& b) {
  Keys out;
  for (const auto& key : a)
    if (!b.contains(key)) out.insert(key);
  return out;
}

TEST(CommandRegistry, EveryAllowedKeyHasOneHandlerAndEveryHandlerIsAllowed) {
  shell::Builder builder;
  add_commands(builder);
  // A key given twice fails the build.
  auto application = builder.build(context::build_app_context());
  ASSERT_TRUE(application) << application.error();
  const shell::App app = application->handle();
  const Keys allowed = allowed_keys(app.context());
  const auto registered = app.inner()->commands.keys();
  const Keys handled(registered.begin(), registered.end());

  EXPECT_THAT(difference(allowed, handled), ::testing::IsEmpty()) << "allowed keys without a handler";
  EXPECT_THAT(difference(difference(handled, allowed), kUnreachable), ::testing::IsEmpty())
      << "handlers no grant admits";
  EXPECT_THAT(difference(kUnreachable, difference(handled, allowed)), ::testing::IsEmpty())
      << "listed as unreachable but allowed or not registered";
}

// One key, one handler: the build refuses a key or a plugin given twice.
TEST(CommandRegistry, TheBuildRefusesAKeyGivenTwice) {
  const auto family = [](std::string name) {
    return std::make_unique<shell::CommandFamily>(std::move(name),
                                                  shell::CommandTable{{"go", [](shell::Invoke&) {}}});
  };
  struct Case {
    std::function<void(shell::Builder&)> add;
    std::string error;
  } cases[] = {
      {[](shell::Builder& b) {
         b.command("own", [](shell::Invoke&) {}).command("own", [](shell::Invoke&) {});
       },
       "command own is given twice"},
      {[&](shell::Builder& b) { b.plugin(family("twin")).plugin(family("twin")); },
       "plugin twin is given twice"},
      {[&](shell::Builder& b) { b.plugin(family("x")).command("plugin:x|go", [](shell::Invoke&) {}); },
       "command plugin:x|go is given twice"},
      {[](shell::Builder& b) { b.command("empty", nullptr); }, "command empty has no handler"},
  };
  for (const auto& c : cases) {
    shell::Builder builder;
    c.add(builder);
    const auto built = builder.build(shell::AppContext{});
    ASSERT_FALSE(built) << c.error;
    EXPECT_EQ(built.error(), c.error);
  }
}

TEST(CommandRegistry, TheReadmeListsExactlyTheAllowedKeys) {
  std::ifstream in(VELKORA_README);
  ASSERT_TRUE(in) << VELKORA_README;
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> problems;
  const Keys listed = readme_keys(text.str(), problems);
  EXPECT_THAT(problems, ::testing::IsEmpty());
  const Keys allowed = allowed_keys(context::build_app_context());
  EXPECT_THAT(difference(allowed, listed), ::testing::IsEmpty()) << "allowed keys the README does not list";
  EXPECT_THAT(difference(listed, allowed), ::testing::IsEmpty())
      << "keys the README lists that are not allowed";
}

}  // namespace
}  // namespace velkora::app
