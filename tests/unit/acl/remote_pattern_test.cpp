// The permission set's two page-origin patterns and how page URLs fare against them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/acl/url_pattern.hpp"

namespace {

using velkora::acl::compile_remote_pattern;
using velkora::acl::UrlComponent;
using velkora::acl::UrlPattern;

constexpr const char* kOrigin = "http://127.0.0.1:3000";
constexpr const char* kOriginAnyPath = "http://127.0.0.1:3000/*";

struct PageCase {
  const char* url;
  bool allowed;
};

// Both patterns must give the same answer for every page URL.
const PageCase kPages[] = {
    {"http://127.0.0.1:3000", true},
    {"http://127.0.0.1:3000/", true},
    {"http://127.0.0.1:3000/index.html", true},
    {"http://127.0.0.1:3000/app/page?x=1#y", true},
    {"http://127.0.0.1:3000/?q=1", true},
    {"http://127.0.0.1:3000/#section", true},
    {"http://127.0.0.1:3000/a/../b/./c", true},
    {"HTTP://127.0.0.1:3000/Upper/Case", true},
    {"http://127.0.0.1:03000/", true},  // leading zeros name the same port
    {"http://0x7f.0.0.1:3000/", true},  // numeric host forms name the same address
    {"http://user:secret@127.0.0.1:3000/", true},
    {"https://127.0.0.1:3000/", false},
    {"ws://127.0.0.1:3000/", false},
    {"http://127.0.0.1:3001/", false},
    {"http://127.0.0.1/", false},
    {"http://127.0.0.1:80/", false},
    {"http://127.0.0.2:3000/", false},
    {"http://localhost:3000/", false},
    {"http://LOCALHOST:3000/", false},
    {"http://[::1]:3000/", false},
    {"http://127.0.0.1.evil.example:3000/", false},
    {"http://evil.example/?next=http://127.0.0.1:3000/", false},
    {"http://127.0.0.1:3000.evil.example/", false},
    {"http://127.0.0.1:65536/", false},
    {"data:text/html,<h1>http://127.0.0.1:3000</h1>", false},
    {"data:text/html;base64,PGgxPmhpPC9oMT4=", false},
    {"blob:http://127.0.0.1:3000/5b8c7f0e", false},
    {"file:///index.html", false},
    {"about:blank", false},
    {"/relative/path", false},
    {"", false},
    {"http://", false},
};

TEST(RemotePattern, ComponentsCarryTheWildcardDefaults) {
  for (const char* text : {kOrigin, kOriginAnyPath, "http://127.0.0.1:3000/", "http://127.0.0.1:3000/?#"}) {
    SCOPED_TRACE(text);
    auto pattern = compile_remote_pattern(text);
    ASSERT_TRUE(pattern) << pattern.error();
    EXPECT_EQ(pattern->pattern(UrlComponent::Protocol), "http");
    EXPECT_EQ(pattern->pattern(UrlComponent::Username), "*");
    EXPECT_EQ(pattern->pattern(UrlComponent::Password), "*");
    EXPECT_EQ(pattern->pattern(UrlComponent::Hostname), "127.0.0.1");
    EXPECT_EQ(pattern->pattern(UrlComponent::Port), "3000");
    // "/*" is a pattern of its own, not a default; every http path begins with "/".
    EXPECT_EQ(pattern->pattern(UrlComponent::Pathname),
              std::string_view(text) == kOriginAnyPath ? "/*" : "*");
    EXPECT_EQ(pattern->pattern(UrlComponent::Search), "*");
    EXPECT_EQ(pattern->pattern(UrlComponent::Hash), "*");
  }
}

TEST(RemotePattern, PageUrlsAgainstBothProductPatterns) {
  for (const char* text : {kOrigin, kOriginAnyPath}) {
    auto pattern = compile_remote_pattern(text);
    ASSERT_TRUE(pattern) << pattern.error();
    for (const auto& page : kPages) {
      EXPECT_EQ(pattern->test(page.url), page.allowed) << text << " against " << page.url;
    }
  }
}

TEST(RemotePattern, ExplicitComponentsAreKept) {
  auto pattern = compile_remote_pattern("http://127.0.0.1:3000/app/page?mode=:m#top");
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(pattern->pattern(UrlComponent::Pathname), "/app/page");
  EXPECT_EQ(pattern->pattern(UrlComponent::Search), "mode=:m");
  EXPECT_EQ(pattern->pattern(UrlComponent::Hash), "top");
  EXPECT_TRUE(pattern->test("http://127.0.0.1:3000/app/page?mode=dark#top"));
  EXPECT_FALSE(pattern->test("http://127.0.0.1:3000/other?mode=dark#top"));
  EXPECT_FALSE(pattern->test("http://127.0.0.1:3000/app/page?mode=dark"));

  // In "*?" the "?" makes the wildcard optional; it does not start the search.
  auto optional_wildcard = compile_remote_pattern("http://127.0.0.1:3000/app/*?");
  ASSERT_TRUE(optional_wildcard) << optional_wildcard.error();
  EXPECT_EQ(optional_wildcard->pattern(UrlComponent::Pathname), "/app/*?");
  EXPECT_EQ(optional_wildcard->pattern(UrlComponent::Search), "*");

  auto default_port = compile_remote_pattern("https://example.com:443");
  ASSERT_TRUE(default_port) << default_port.error();
  EXPECT_EQ(default_port->pattern(UrlComponent::Port), "");
  EXPECT_TRUE(default_port->test("https://example.com/anything"));
  EXPECT_TRUE(default_port->test("https://EXAMPLE.com:443/"));
}

TEST(RemotePattern, BadPatternTextIsAnError) {
  for (const char* text :
       {"", "/app/*", "127.0.0.1:3000", "http://127.0.0.1:99999", "http://127.0.0.1:3000/(",
        "http://127.0.0.1:3000/:id/:id", "http://bad host:3000", "1http://127.0.0.1:3000"}) {
    auto pattern = compile_remote_pattern(text);
    EXPECT_FALSE(pattern) << "\"" << text << "\" compiled";
    if (!pattern) {
      EXPECT_FALSE(pattern.error().empty());
    }
  }
}

// A component's pattern text compiles again to the same text, also where fixed text
// canonicalises to nothing or an empty group sits inside fixed text.
struct PatternTextCase {
  const char* input;
  UrlComponent component;
  const char* text;
};

const PatternTextCase kPatternTexts[] = {
    {"http://h/*x/..*?", UrlComponent::Pathname, "/*(.*)?"},
    {"http://h/*\n*?", UrlComponent::Pathname, "/*(.*)?"},
    {"http://h/*{\n}?*", UrlComponent::Pathname, "/*(.*)"},
    {"http://h/a{}?b", UrlComponent::Pathname, "/ab"},
    {"http://1{}?7/", UrlComponent::Hostname, "0.0.0.17"},
    {"http://a{}*b.example/", UrlComponent::Hostname, "ab.example"},
    {"http://h/:a{x}?:b", UrlComponent::Pathname, "{/:a}{x}?:b"},
    {"http://h:80)/", UrlComponent::Port, ""},
    {"https://h:0443x/", UrlComponent::Port, ""},
    {"\x01HTTP://h:80/", UrlComponent::Port, ""},
    {"http://\\[/", UrlComponent::Hostname, "["},
};

TEST(RemotePattern, GeneratedPatternTextCompilesAgain) {
  for (const auto& c : kPatternTexts) {
    SCOPED_TRACE(c.input);
    auto pattern = UrlPattern::create(c.input);
    ASSERT_TRUE(pattern) << pattern.error();
    const std::string& text = pattern->pattern(c.component);
    EXPECT_EQ(text, c.text);
    velkora::acl::UrlPatternInit init;
    init[c.component] = text;
    auto again = UrlPattern::create(init);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->pattern(c.component), text);
  }
}

// Nested class sets are translated level by level; past a fixed depth the pattern is refused
// with a reason instead of exhausting the stack.
TEST(RemotePattern, DeeplyNestedClassSetsAreRefused) {
  for (std::size_t depth : {33, 10000}) {
    const std::string text = "http://h/(" + std::string(depth, '[') + "a" + std::string(depth, ']') + ")";
    auto pattern = UrlPattern::create(text);
    ASSERT_FALSE(pattern) << depth;
    EXPECT_NE(pattern.error().find("nested more than 32 deep"), std::string::npos) << pattern.error();
  }
  auto shallow = UrlPattern::create("http://h/(" + std::string(32, '[') + "a" + std::string(32, ']') + ")");
  ASSERT_TRUE(shallow) << shallow.error();
  EXPECT_TRUE(shallow->test("http://h/a"));
  EXPECT_FALSE(shallow->test("http://h/b"));
}

TEST(RemotePattern, DefaultConstructedPatternMatchesNoUrl) {
  const UrlPattern pattern;
  for (const auto& page : kPages) EXPECT_FALSE(pattern.test(page.url)) << page.url;
  EXPECT_FALSE(pattern.exec("http://127.0.0.1:3000/"));
}

TEST(RemotePattern, ExecReportsComponentInputsAndGroups) {
  auto pattern = UrlPattern::create("http://127.0.0.1\\:3000/users/:id{/:tab}?");
  ASSERT_TRUE(pattern) << pattern.error();
  auto match = pattern->exec("http://127.0.0.1:3000/users/42/");
  EXPECT_FALSE(match);
  match = pattern->exec("http://127.0.0.1:3000/users/42/profile?x=1");
  ASSERT_TRUE(match);
  const auto& path = (*match)[UrlComponent::Pathname];
  EXPECT_EQ(path.input, "/users/42/profile");
  ASSERT_EQ(path.groups.size(), 2u);
  EXPECT_EQ(path.groups[0], (std::pair<std::string, std::optional<std::string>>{"id", "42"}));
  EXPECT_EQ(path.groups[1], (std::pair<std::string, std::optional<std::string>>{"tab", "profile"}));
  match = pattern->exec("http://127.0.0.1:3000/users/42");
  ASSERT_TRUE(match);
  EXPECT_EQ((*match)[UrlComponent::Pathname].groups[1].second, std::nullopt);
}

// The bridge checks commands from several threads against one shared set.
TEST(RemotePattern, SharedPatternMatchesFromManyThreads) {
  auto pattern = compile_remote_pattern(kOriginAnyPath);
  ASSERT_TRUE(pattern) << pattern.error();
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto& page = kPages[static_cast<std::size_t>(i) % std::size(kPages)];
        wrong[static_cast<std::size_t>(t)] += pattern->test(page.url) != page.allowed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int count : wrong) EXPECT_EQ(count, 0);
}

}  // namespace
