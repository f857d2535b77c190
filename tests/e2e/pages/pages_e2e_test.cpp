// The back bar and the sign-in data removal in a real WebKit web view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "src/context/build_settings.hpp"
#include "tests/support/display.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/subprocess.hpp"

using namespace std::chrono_literals;
using velkora::testing::HttpServer;
using velkora::testing::IsolatedHome;
using velkora::testing::percent_decode;
using velkora::testing::Subprocess;
using velkora::testing::VirtualDisplay;

namespace {

// The driver gets the isolated home and virtual display environment with LeakSanitizer reports
// turned off.
std::map<std::string, std::string> driver_env(const IsolatedHome& home, const VirtualDisplay& display) {
  auto env = home.environment(display);
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  return env;
}

}  // namespace

TEST(PagesE2E, BackBarIsBuiltAsToldAndEscapeOutsideTextFieldsLeadsBack) {
  HttpServer server;
  // The body starts with a 5px top margin that the bar must replace with its own 34px height.
  // #field is the text input that the in-page script focuses.
  server.route("/page",
               "<!doctype html><html><body style=\"margin-top:5px\"><p>Sign in</p>"
               "<input id=\"field\"></body></html>");
  server.route("/home", "<!doctype html><title>home</title>");
  // An empty route that only receives the percent-encoded JSON facts in its query string.
  server.route("/report", "");
  VirtualDisplay display;
  IsolatedHome home;
  Subprocess driver({VELKORA_PAGES_DRIVER, "back-bar", server.url("/page"), server.url("/home")},
                    driver_env(home, display));
  const std::string report = server.wait_for_request("/report?", 60s);
  ASSERT_FALSE(report.empty()) << driver.err();
  // The "/report?" prefix is cut off before decoding and parsing the JSON.
  const auto facts = nlohmann::json::parse(percent_decode(report.substr(std::string("/report?").size())));
  EXPECT_EQ(facts["count"], 1);
  EXPECT_EQ(facts["parentIsRoot"], true);
  EXPECT_EQ(facts["lastChild"], true);
  EXPECT_EQ(facts["role"], "navigation");
  EXPECT_EQ(facts["position"], "fixed");
  EXPECT_EQ(facts["top"], "0px");
  EXPECT_EQ(facts["height"], "34px");
  EXPECT_EQ(facts["zIndex"], "2147483647");
  EXPECT_EQ(facts["background"], "rgb(22, 22, 22)");
  EXPECT_EQ(facts["linkTag"], "A");
  EXPECT_EQ(facts["linkText"], "\u2190 Back to Velkora");
  EXPECT_EQ(facts["href"], server.url("/home"));
  EXPECT_EQ(facts["linkColor"], "rgb(232, 230, 227)");
  EXPECT_EQ(facts["bodyMargin"], "34px");

  // The final Escape must navigate to /home; the driver's stderr is shown if it never does.
  ASSERT_FALSE(server.wait_for_request("/home", 30s).empty()) << driver.err();
  // Escape in the text field, a prevented Escape and Enter led nowhere: only the last one did.
  const auto requests = server.requests();
  // Exactly one /home request, and it comes after the report, so none of the earlier keys
  // navigated.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/home"), 1);
  const auto report_at = std::find_if(requests.begin(), requests.end(),
                                      [](const std::string& r) { return r.starts_with("/report?"); });
  EXPECT_LT(report_at - requests.begin(),
            std::find(requests.begin(), requests.end(), "/home") - requests.begin());
}

TEST(PagesE2E, SignInSiteDataIsRemovedAndOtherSitesKept) {
  HttpServer server;
  server.route("/", "<!doctype html><p>page</p>");
  VirtualDisplay display;
  IsolatedHome home;
  Subprocess driver({VELKORA_PAGES_DRIVER, "site-data", server.url("/")}, driver_env(home, display));
  // "done" is printed only after the "after" line, so both lines are in the output once it
  // appears.
  ASSERT_TRUE(driver.wait_for_out("done\n", 60s)) << driver.out() << driver.err();
  const std::string out = driver.out();
  // Returns the line that starts with the label, plus a trailing space, so every name, the last
  // one included, is followed by a space and HasSubstr(name + " ") cannot match a longer name.
  const auto line = [&](const std::string& label) {
    const auto at = out.find(label + " ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at) + " ";
  };
  // The first two sign-in domains were set as cookies on the accounts. and login. subdomains and
  // must be absent afterwards, while example.org stays.
  const std::string google(velkora::context::kSignInDomains[1]);
  const std::string hosted(velkora::context::kSignInDomains[0]);
  const std::string before = line("before"), after = line("after");
  EXPECT_THAT(before, ::testing::HasSubstr(google + " "));
  EXPECT_THAT(before, ::testing::HasSubstr(hosted + " "));
  EXPECT_THAT(before, ::testing::HasSubstr("example.org "));
  EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr(google + " ")));
  EXPECT_THAT(after, ::testing::Not(::testing::HasSubstr(hosted + " ")));
  EXPECT_THAT(after, ::testing::HasSubstr("example.org "));
}
