// Round trip of a trivial page command (plugin:app|version) through the bridge, from a page of
// the built-in origin and from one of the local server (whose calls also pay the URL-pattern
// match of the server's grants), beside a bare WebKit message handler that answers at once, all
// measured the same way in one process: a page awaits 1000 calls in sequence per round, rounds
// rotate between the three web views. Prints the mean round trip of each round in
// microseconds, then the medians and their ratios. Binds 127.0.0.1:3000 (run it in a network
// namespace of its own).
// With "flood N" as arguments, instead: N calls from the bridge's page, 10 000 in flight at a
// time, a third each answered at once, refused, and answered later from a worker; prints
// replies per second and the process's resident memory before, after and at its peak.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"
#include "src/context/app_context.hpp"
#include "tests/support/driver/startup.hpp"
#include "tests/support/http_server.hpp"

using namespace velkora;

namespace {

constexpr int kCalls = 1000;

const char* kRound = R"JS(
const call = bridge
  ? () => window.__VELKORA_IPC__.invoke('plugin:app|version')
  : () => window.webkit.messageHandlers.bare.postMessage(JSON.stringify({ cmd: 'plugin:app|version', args: {} }))
            .then((text) => { const r = JSON.parse(text); if (!r.ok) throw r.error; return r.value; });
for (let i = 0; i < 100; ++i) await call();  // warm up
const start = performance.now();
for (let i = 0; i < calls; ++i) if (await call() !== '1.0.3') throw 'wrong answer';
return (performance.now() - start) * 1000 / calls;
)JS";

const char* kFlood = R"JS(
const kinds = [['plugin:app|version', {}], ['plugin:made|up', {}], ['plugin:path|basename', { path: '/a/b' }]];
let answered = 0;
const count = () => answered++;
const start = performance.now();
for (let done = 0; done < calls; done += 10000)
  await Promise.all(Array.from({ length: Math.min(10000, calls - done) },
                               (_, i) => window.__VELKORA_IPC__.invoke(...kinds[(done + i) % 3]).then(count, count)));
return answered / ((performance.now() - start) / 1000);
)JS";

struct Bench {
  shell::App app;
  WebKitWebView* bridge_view = nullptr;  // a page of the built-in origin
  WebKitWebView* server_view = nullptr;  // a page of the local server
  WebKitWebView* bare_view = nullptr;
  int loaded = 0;
  int rounds = 11;
  std::vector<double> bridge_us, server_us, bare_us;
  long flood = 0;  // calls in the reply flood; 0 for the round trips
};

void flood_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  const auto text = testing::script_result_json(source, result);
  if (!text) {
    std::fprintf(stderr, "flood failed: %s\n", text.error().c_str());
    bench->app.exit(1);
    return;
  }
  std::printf("reply flood of %ld calls: %.0f replies/s; RSS after %ld MiB, peak %ld MiB\n", bench->flood,
              std::stod(*text), testing::status_kb("VmRSS") / 1024, testing::status_kb("VmHWM") / 1024);
  bench->app.exit(0);
}

void run_flood(Bench* bench) {
  std::printf("RSS before %ld MiB\n", testing::status_kb("VmRSS") / 1024);
  std::fflush(stdout);
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "calls", "i", static_cast<int>(bench->flood));
  webkit_web_view_call_async_javascript_function(bench->bridge_view, kFlood, -1, g_variant_dict_end(&args),
                                                 nullptr, nullptr, nullptr, flood_done, bench);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void run_round(Bench* bench);

void round_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* bench = static_cast<Bench*>(data);
  const auto text = testing::script_result_json(source, result);
  if (!text) {
    std::fprintf(stderr, "round failed: %s\n", text.error().c_str());
    bench->app.exit(1);
    return;
  }
  const double us = std::stod(*text);
  const auto* view = WEBKIT_WEB_VIEW(source);
  const char* name = view == bench->bridge_view   ? "bridge, built-in page"
                     : view == bench->server_view ? "bridge, server page  "
                                                  : "bare handler         ";
  (view == bench->bridge_view   ? bench->bridge_us
   : view == bench->server_view ? bench->server_us
                                : bench->bare_us)
      .push_back(us);
  std::printf("%s %.1f us\n", name, us);
  run_round(bench);
}

void run_round(Bench* bench) {
  if (bench->bare_us.size() == static_cast<std::size_t>(bench->rounds)) {
    const double b = median(bench->bridge_us), s = median(bench->server_us), w = median(bench->bare_us);
    std::printf(
        "median round trip over %d rounds of %d calls: bridge from the built-in origin %.1f us, from the "
        "local server %.1f us, bare handler %.1f us; ratios to bare %.3f and %.3f\n",
        bench->rounds, kCalls, b, s, w, b / w, s / w);
    bench->app.exit(0);
    return;
  }
  // Built-in page, server page, bare handler, in turn.
  const std::size_t b = bench->bridge_us.size(), s = bench->server_us.size(), w = bench->bare_us.size();
  WebKitWebView* view = b <= s && b <= w ? bench->bridge_view
                        : s <= w         ? bench->server_view
                                         : bench->bare_view;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "bridge", "i", view == bench->bare_view ? 0 : 1);
  g_variant_dict_insert(&args, "calls", "i", kCalls);
  webkit_web_view_call_async_javascript_function(view, kRound, -1, g_variant_dict_end(&args), nullptr,
                                                 nullptr, nullptr, round_done, bench);
}

void loaded(Bench* bench) {
  if (++bench->loaded != 3) return;
  if (bench->flood > 0) return run_flood(bench);
  run_round(bench);
}

gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), R"({"ok":true,"value":"1.0.3"})");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  auto* bench = new Bench{shell::App(nullptr), nullptr, nullptr, nullptr, 0, 11, {}, {}, {}, 0};
  if (argc > 2 && std::string(argv[1]) == "flood")
    bench->flood = std::max(1L, std::atol(argv[2]));
  else if (argc > 1)
    bench->rounds = std::max(1, std::atoi(argv[1]));
  // The local server's page: nothing on it but the bridge.
  testing::HttpServer server(3000);
  server.route("/", "<!doctype html><title>server</title>");
  testing::DriverApp driver;
  driver.context = context::build_app_context();
  driver.window.url = "velkora://localhost/";
  driver.window.on_page_load =
      testing::on_finished_loads([bench](const shell::Window& window, const std::string&, int) {
        (void)window.with_webview([bench](shell::NativeWebview* native) {
          bench->bridge_view = reinterpret_cast<WebKitWebView*>(native);
          loaded(bench);
        });
      });
  driver.setup = [bench](shell::App& app, const shell::Window&) -> std::expected<void, std::string> {
    bench->app = app;
    shell::WindowSpec server_spec;
    server_spec.label = "login";
    server_spec.url = "http://127.0.0.1:3000/";
    server_spec.on_page_load =
        testing::on_finished_loads([bench](const shell::Window& window, const std::string&, int) {
          (void)window.with_webview([bench](shell::NativeWebview* native) {
            bench->server_view = reinterpret_cast<WebKitWebView*>(native);
            loaded(bench);
          });
        });
    if (auto window = app.build_window(std::move(server_spec)); !window)
      return std::unexpected(window.error());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message),
                     nullptr);
    bench->bare_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    g_signal_connect(bench->bare_view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer b) {
                       if (e == WEBKIT_LOAD_FINISHED) loaded(static_cast<Bench*>(b));
                     }),
                     bench);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench->bare_view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(bench->bare_view, "<!doctype html><title>bare</title>", "http://bare.invalid/");
    return {};
  };
  return testing::run_driver(std::move(driver));
}
