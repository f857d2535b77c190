// Opens one window of the application's shell (its real context, plugins and command table) on
// a URL under a label, runs a script in the page once it has loaded, prints the script's result
// as JSON text ("error: ..." when it throws) and quits. With a fourth argument "site-data", the
// web view first gets cookies of the sign-in providers and of another site, and the sites its
// store still holds afterwards are printed on a second line. Otherwise the fourth argument is a
// list of options separated by spaces:
//   linger=MS   quit MS milliseconds after the script settles rather than at once (for scripts
//               that navigate their page away);
//   second=URL  also open a window labelled "login" on URL;
//   rss         report this process's resident memory on standard error when the script starts
//               and when it settles ("rss-kb before N", "rss-kb after N", "rss-kb peak N").
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/core/core.hpp"
#include "platform/plugins/plugins.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/website_data.hpp"
#include "src/app/commands.hpp"
#include "src/context/app_context.hpp"
#include "src/context/build_settings.hpp"
#include "tests/support/driver/startup.hpp"

using namespace velkora;

namespace {

struct Options {
  bool site_data = false;
  int linger_ms = 0;
  std::string second;
  bool rss = false;
};

struct Run {
  shell::App app;
  WebKitWebView* view;
  Options options;
};

void end_run(Run* run) {
  if (run->options.linger_ms <= 0) {
    run->app.exit(0);
    delete run;
    return;
  }
  g_timeout_add(
      static_cast<guint>(run->options.linger_ms),
      [](gpointer data) -> gboolean {
        auto* pending = static_cast<Run*>(data);
        pending->app.exit(0);
        delete pending;
        return G_SOURCE_REMOVE;
      },
      run);
}

void add_cookie(WebKitWebView* view, const std::string& domain) {
  WebKitCookieManager* cookies =
      webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(view));
  SoupCookie* cookie = soup_cookie_new("session", "1", domain.c_str(), "/", 3600);
  webkit_cookie_manager_add_cookie(cookies, cookie, nullptr, nullptr, nullptr);
  soup_cookie_free(cookie);
}

void print_sites_and_exit(Run* run) {
  auto store = shell::website_data_store(reinterpret_cast<shell::NativeWebview*>(run->view));
  store->fetch_all([store, run](std::vector<shell::WebsiteDataRecord> records) {
    std::string line = "sites:";
    for (const auto& r : records) line += " " + r.display_name;
    std::cout << line << std::endl;
    run->app.exit(0);
    delete run;
  });
}

void finish(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  const auto text = testing::script_result_json(source, result);
  std::cout << (text ? *text : "error: " + text.error()) << std::endl;
  if (run->options.rss) {
    std::cerr << "rss-kb after " << testing::status_kb("VmRSS") << "\nrss-kb peak "
              << testing::status_kb("VmHWM") << std::endl;
  }
  if (!run->options.site_data) return end_run(run);
  // The page was answered when the removal was handed over, not when it was done.
  g_timeout_add(
      1500,
      [](gpointer pending) -> gboolean {
        print_sites_and_exit(static_cast<Run*>(pending));
        return G_SOURCE_REMOVE;
      },
      run);
}

void start_script(Run* run, const std::string& script) {
  if (run->options.rss) std::cerr << "rss-kb before " << testing::status_kb("VmRSS") << std::endl;
  webkit_web_view_call_async_javascript_function(run->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, finish, run);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bridge_driver LABEL URL SCRIPT [site-data | OPTIONS]\n";
    return 2;
  }
  const std::string label = argv[1];
  const std::string url = argv[2];
  const std::string script = argv[3];
  Options options;
  if (argc > 4) {
    std::istringstream words(argv[4]);
    for (std::string word; words >> word;) {
      if (word == "site-data") options.site_data = true;
      if (word == "rss") options.rss = true;
      if (word.starts_with("linger=")) options.linger_ms = std::stoi(word.substr(7));
      if (word.starts_with("second=")) options.second = word.substr(7);
    }
  }

  testing::DriverApp driver;
  driver.context = context::build_app_context();
  driver.plugins.push_back(plugins::make_process_plugin());
  driver.plugins.push_back(plugins::make_updater_plugin());
  driver.plugins.push_back(plugins::make_fs_plugin());
  driver.plugins.push_back(plugins::make_opener_plugin());
  driver.commands.emplace_back(app::kClearSignInCookies, app::clear_sign_in_cookies);
  driver.window.label = label;
  driver.window.url = url;
  driver.window.title = "Bridge Driver";
  // The running application, for ending the run; set before any page has loaded.
  auto running = std::make_shared<std::optional<shell::App>>();
  driver.window.on_page_load = testing::on_finished_loads(
      [running, script, options](const shell::Window& window, const std::string&, int count) {
        if (count != 1) return;
        (void)window.with_webview([running, script, options](shell::NativeWebview* native) {
          auto* run = new Run{**running, reinterpret_cast<WebKitWebView*>(native), options};
          if (!options.site_data) return start_script(run, script);
          add_cookie(run->view, "accounts." + std::string(context::kSignInDomains[1]));
          add_cookie(run->view, "login." + std::string(context::kSignInDomains[0]));
          add_cookie(run->view, "example.org");
          // Let the cookie store settle before the page asks for the removal.
          g_timeout_add(
              500,
              [](gpointer data) -> gboolean {
                auto* pending = static_cast<std::pair<Run*, std::string>*>(data);
                start_script(pending->first, pending->second);
                delete pending;
                return G_SOURCE_REMOVE;
              },
              new std::pair<Run*, std::string>(run, script));
        });
      });
  driver.setup = [running, options](shell::App& started,
                                    const shell::Window&) -> std::expected<void, std::string> {
    *running = started;
    if (options.second.empty()) return {};
    shell::WindowSpec other;
    other.label = "login";
    other.url = options.second;
    other.title = "Second Window";
    if (auto built = started.build_window(std::move(other)); !built) return std::unexpected(built.error());
    return {};
  };
  return testing::run_driver(std::move(driver));
}
