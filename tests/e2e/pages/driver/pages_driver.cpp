// Drives the program's page-side pieces in a real web view: the back bar and the removal of
// the sign-in domains' website data. Prints what it observes, one line each.
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/core/core.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/website_data.hpp"
#include "src/app/commands.hpp"
#include "src/context/build_settings.hpp"
#include "src/server/main_window.hpp"
#include "tests/support/driver/startup.hpp"

using namespace velkora;

namespace {

// std::endl flushes, so the test reading the driver's output sees each line as soon as it is
// printed.
void say(const std::string& line) {
  std::cout << line << std::endl;
}

// Fetches every website data record asynchronously and prints the label followed by each record's
// display name, e.g. "before example.org ...". Only then does it call then, so steps chained
// through then run in order.
void print_sites(shell::NativeWebview* view, const std::string& label, std::function<void()> then) {
  auto store = shell::website_data_store(view);
  store->fetch_all([store, label, then](std::vector<shell::WebsiteDataRecord> records) {
    std::string line = label;
    for (const auto& r : records) line += " " + r.display_name;
    say(line);
    then();
  });
}

// Adds a cookie named session with value 1 for domain and path "/", valid for 3600 s. The add is
// asynchronous with no completion callback, which is why the caller waits on a timer before
// reading the store.
void add_cookie(WebKitWebView* view, const std::string& domain) {
  WebKitCookieManager* cookies =
      webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
  SoupCookie* cookie = soup_cookie_new("session", "1", domain.c_str(), "/", 3600);
  webkit_cookie_manager_add_cookie(cookies, cookie, nullptr, nullptr, nullptr);
  soup_cookie_free(cookie);
}

}  // namespace

int main(int argc, char** argv) {
  // Needs at least a scenario and a URL; anything less exits with 2.
  if (argc < 3) return 2;
  const std::string scenario = argv[1];
  const std::string url = argv[2];
  // The optional third argument is the back link's target for the back-bar scenario.
  const std::string app_url = argc > 3 ? argv[3] : "";

  testing::DriverApp driver;
  driver.window.url = url;
  driver.window.title = "Pages Driver";
  // Only the first finished load runs a scenario. Later loads, such as the navigation the back
  // link causes, just print their "finished" line.
  driver.window.on_page_load = testing::on_finished_loads(
      [scenario, app_url](const shell::Window& window, const std::string& page, int count) {
        say("finished " + page);
        if (count != 1) return;
        if (scenario == "back-bar") {
          // The facts are gathered before any key is pressed and sent to /report. Escape in the
          // focused field, an Escape the page prevents and an Enter must not navigate. Only the
          // final Escape, sent after the report, should lead to app_url.
          const std::string script = server::back_bar_script(app_url);
          (void)window.eval(script);
          (void)window.eval(script);  // a second run in the same document adds nothing
          (void)window.eval(R"JS((async () => {
        const bar = document.getElementById('__velkora_back');
        const link = bar && bar.firstChild;
        const css = bar && getComputedStyle(bar);
        const facts = {
          count: document.querySelectorAll('#__velkora_back').length,
          parentIsRoot: !!bar && bar.parentNode === document.documentElement,
          lastChild: document.documentElement.lastElementChild === bar,
          role: bar && bar.getAttribute('role'),
          position: css && css.position, top: css && css.top, height: css && css.height,
          zIndex: css && css.zIndex, background: css && css.backgroundColor,
          linkTag: link && link.tagName, linkText: link && link.textContent,
          href: link && link.getAttribute('href'), linkColor: link && getComputedStyle(link).color,
          bodyMargin: document.body.style.marginTop,
        };
        document.getElementById('field').focus();
        document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
        document.getElementById('field').blur();
        const prevent = (e) => e.preventDefault();
        document.addEventListener('keydown', prevent, {capture: true, once: true});
        document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
        document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
        await fetch('/report?' + encodeURIComponent(JSON.stringify(facts)));
        document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true, cancelable: true}));
      })();)JS");
        } else if (scenario == "site-data") {
          (void)window.with_webview([](shell::NativeWebview* native) {
            // This backend's native handle is the WebKitWebView itself.
            auto* view = reinterpret_cast<WebKitWebView*>(native);
            // Two cookies are set under sign-in domains and example.org as a control, which must
            // survive the removal.
            add_cookie(view, "accounts." + std::string(context::kSignInDomains[1]));
            add_cookie(view, "login." + std::string(context::kSignInDomains[0]));
            add_cookie(view, "example.org");
            // Give the cookie store a moment to settle before reading it back.
            g_timeout_add(
                500,
                [](gpointer data) -> gboolean {
                  // Runs 500 ms after the cookies were added. It prints "before", removes the
                  // sign-in data, waits a further 1000 ms, prints "after" and finally "done",
                  // which the test waits for.
                  auto* native_view = static_cast<shell::NativeWebview*>(data);
                  print_sites(native_view, "before", [native_view] {
                    app::remove_sign_in_site_data(native_view);
                    g_timeout_add(
                        1000,
                        [](gpointer inner) -> gboolean {
                          print_sites(static_cast<shell::NativeWebview*>(inner), "after",
                                      [] { say("done"); });
                          // Each timer fires once.
                          return G_SOURCE_REMOVE;
                        },
                        native_view);
                  });
                  return G_SOURCE_REMOVE;
                },
                native);
          });
        }
      });
  return testing::run_driver(std::move(driver));
}
