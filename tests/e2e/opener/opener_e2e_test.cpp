// The opener's link-click script in a real WebKit web view: which clicks it sends to open_url
// and which it leaves to the web view.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// Each case clicks one element with the given mouse event options. The commands the page sends
// are read off the page interface's traffic; a listener added after the script's records whether
// the script prevented the default action, then prevents it itself so no case navigates away.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><body>
<a id="blank-https" target="_blank" href="https://example.com/a?b=1#c">x</a>
<a id="blank-http" target="_blank" href="http://example.com/">x</a>
<a id="blank-mailto" target="_blank" href="mailto:someone@example.com">x</a>
<a id="blank-tel" target="_blank" href="tel:+15550100">x</a>
<a id="blank-relative" target="_blank" href="/next?q=1">x</a>
<a id="plain" href="https://example.com/plain">x</a>
<a id="self" target="_self" href="https://example.com/self">x</a>
<a id="blank-ftp" target="_blank" href="ftp://example.com/">x</a>
<a id="blank-js" target="_blank" href="javascript:void(0)">x</a>
<a id="blank-file" target="_blank" href="file:///etc/passwd">x</a>
<a id="blank-custom" target="_blank" href="myapp://do">x</a>
<a id="blank-data" target="_blank" href="data:text/html,hi">x</a>
<a id="blank-nohref" target="_blank">x</a>
<a id="blank-child" target="_blank" href="https://example.com/child"><span id="inner">x</span></a>
<a id="blank-prevented" target="_blank" href="https://example.com/prevented">x</a>
<div id="open-host"></div>
<div id="closed-host"></div>
<script>
  const calls = [];
  addEventListener('velkora:invoke', (e) => {
    const message = JSON.parse(e.detail.slice(e.detail.indexOf(':') + 1));
    calls.push({cmd: message.cmd, args: message.args});
  });
  const open = document.getElementById('open-host').attachShadow({mode: 'open'});
  open.innerHTML = '<a id="shadow" target="_blank" href="https://example.com/shadow">x</a>';
  const closed = document.getElementById('closed-host').attachShadow({mode: 'closed'});
  closed.innerHTML = '<a id="shadow" target="_blank" href="https://example.com/closed">x</a>';
  document.getElementById('blank-prevented').addEventListener('click', (e) => e.preventDefault());

  const find = (id) => id === 'open-shadow' ? open.getElementById('shadow')
                     : id === 'closed-shadow' ? closed.getElementById('shadow')
                     : document.getElementById(id);
  const cases = [
    ['blank-https', {}], ['blank-http', {}], ['blank-mailto', {}], ['blank-tel', {}],
    ['blank-relative', {}],
    ['plain', {}], ['plain', {ctrlKey: true}], ['plain', {shiftKey: true}], ['self', {ctrlKey: true}],
    ['blank-https', {metaKey: true}], ['blank-https', {altKey: true}],
    ['plain', {ctrlKey: true, metaKey: true}], ['plain', {shiftKey: true, altKey: true}],
    ['blank-https', {button: 1}], ['blank-https', {button: 2}], ['plain', {ctrlKey: true, button: 1}],
    ['blank-ftp', {}], ['blank-js', {}], ['blank-file', {}], ['blank-custom', {}], ['blank-data', {}],
    ['blank-custom', {ctrlKey: true}],
    ['blank-nohref', {}], ['inner', {}], ['blank-prevented', {}],
    ['open-shadow', {}], ['closed-shadow', {}],
  ];
  function runCases() {
    const results = [];
    let prevented = null;
    window.addEventListener('click', (e) => { prevented = e.defaultPrevented; e.preventDefault(); });
    for (const [id, options] of cases) {
      calls.length = 0;
      prevented = null;
      find(id).dispatchEvent(new MouseEvent('click',
          Object.assign({bubbles: true, cancelable: true, composed: true, button: 0}, options)));
      results.push({id, options, prevented, calls: calls.slice()});
    }
    // Let any rejected command settle first: it must not surface as an unhandled rejection.
    let unhandled = 0;
    window.addEventListener('unhandledrejection', () => unhandled++);
    setTimeout(() => fetch('/report?' + encodeURIComponent(JSON.stringify({results, unhandled,
        location: location.href}))), 200);
  }
</script>
</body></html>
)HTML";

}  // namespace

// Serves the test page over HTTP, lets the driver open it in a real web view and run runCases(),
// then checks the JSON report the page sends back against the expected outcome of each click.
TEST(OpenerLinkClick, SendsNewWindowWebLinksToOpenUrlAndLeavesTheRestAlone) {
  HttpServer server;
  // "/report" answers with an empty body; the test cares only about the request's query, which
  // carries the results.
  server.route("/page", kPage);
  server.route("/report", "");
  VirtualDisplay display;
  IsolatedHome home;
  auto env = home.environment(display);
  env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  // Replaces any runner-set ASan options outright instead of appending to them.
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  Subprocess driver({VELKORA_OPENER_DRIVER, server.url("/page")}, env);
  // Returns the target of the first request beginning with "/report?", or an empty string if none
  // arrives within 60 s.
  const std::string report = server.wait_for_request("/report?", 60s);
  ASSERT_FALSE(report.empty()) << driver.err();
  // The page wrapped the JSON in encodeURIComponent, so the query is percent-decoded before
  // parsing.
  const auto facts = nlohmann::json::parse(percent_decode(report.substr(std::string("/report?").size())));

  // id, options (as the page wrote them), and the URL sent; empty: left to the web view.
  const std::vector<std::tuple<std::string, nlohmann::json, std::string>> expected = {
      {"blank-https", nlohmann::json::object(), "https://example.com/a?b=1#c"},
      {"blank-http", nlohmann::json::object(), "http://example.com/"},
      {"blank-mailto", nlohmann::json::object(), "mailto:someone@example.com"},
      {"blank-tel", nlohmann::json::object(), "tel:+15550100"},
      {"blank-relative", nlohmann::json::object(), server.url("/next?q=1")},
      {"plain", nlohmann::json::object(), ""},
      {"plain", {{"ctrlKey", true}}, "https://example.com/plain"},
      {"plain", {{"shiftKey", true}}, "https://example.com/plain"},
      {"self", {{"ctrlKey", true}}, "https://example.com/self"},
      {"blank-https", {{"metaKey", true}}, ""},
      {"blank-https", {{"altKey", true}}, ""},
      {"plain", {{"ctrlKey", true}, {"metaKey", true}}, ""},
      {"plain", {{"shiftKey", true}, {"altKey", true}}, ""},
      {"blank-https", {{"button", 1}}, ""},
      {"blank-https", {{"button", 2}}, ""},
      {"plain", {{"ctrlKey", true}, {"button", 1}}, ""},
      {"blank-ftp", nlohmann::json::object(), ""},
      {"blank-js", nlohmann::json::object(), ""},
      {"blank-file", nlohmann::json::object(), ""},
      {"blank-custom", nlohmann::json::object(), ""},
      {"blank-data", nlohmann::json::object(), ""},
      {"blank-custom", {{"ctrlKey", true}}, ""},
      {"blank-nohref", nlohmann::json::object(), ""},
      {"inner", nlohmann::json::object(), "https://example.com/child"},
      {"blank-prevented", nlohmann::json::object(), ""},
      {"open-shadow", nlohmann::json::object(), "https://example.com/shadow"},
      {"closed-shadow", nlohmann::json::object(), ""},
  };
  // Results come in the order of the page's cases array and are compared index by index, so the
  // expected list must stay in that same order.
  const auto& results = facts["results"];
  // Asserted before the loop indexes results, so a short report cannot be read past its end.
  ASSERT_EQ(results.size(), expected.size()) << facts.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [id, options, url] = expected[i];
    const auto& got = results[i];
    const std::string what = id + " " + options.dump();
    // Asserted, so a shift between the two lists stops at the first misaligned case instead of
    // flooding later comparisons.
    ASSERT_EQ(got["id"], id) << what;
    if (url.empty()) {
      // No command was sent for this click.
      EXPECT_TRUE(got["calls"].empty()) << what << ": " << got.dump();
      // The page's own handler prevented this one; the script left every other one alone.
      EXPECT_EQ(got["prevented"], id == "blank-prevented") << what;
    } else {
      // The exact message shape, with only the URL in args. A relative href arrives resolved
      // against the page: "/next?q=1" becomes server.url("/next?q=1"). A click on the span inside
      // a link sends that link's href.
      const nlohmann::json call = {{"cmd", "plugin:opener|open_url"}, {"args", {{"url", url}}}};
      EXPECT_EQ(got["calls"], nlohmann::json::array({call})) << what;
      // The script prevented the default action; the page's own window listener, added after the
      // script's, recorded that before preventing it itself.
      EXPECT_EQ(got["prevented"], true) << what;
    }
  }
  // The context grants nothing, so the sent commands are rejected. Any such rejection within the
  // 200 ms before the report must have been handled.
  EXPECT_EQ(facts["unhandled"], 0);
  // The page still sits at its own URL, so no case navigated away.
  EXPECT_EQ(facts["location"], server.url("/page"));
}
