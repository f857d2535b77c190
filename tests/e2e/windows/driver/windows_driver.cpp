// Runs the shell's window, web-view and event command families against real GTK windows, as
// the bridge would call them, and reports each answer as a line on standard output. At each
// checkpoint it prints the windows' state and waits for the test (which looks at the X
// server's view of them meanwhile) to create a file of that name in the checkpoint folder.
//
//   velkora_windows_driver <server base URL> <checkpoint folder>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/core.hpp"
#include "platform/shell/backend.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/window_ops.hpp"
#include "tests/support/driver/startup.hpp"
#include "tests/support/invoke.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velkora::shell::CommandResult;
using velkora::shell::NativeWebview;
using ShellWindow = velkora::shell::Window;

// Appends the newline and writes each line with a single write() on descriptor 1, bypassing stdio
// buffering, so lines from the main thread and the worker reach the test as they happen; (void)!
// discards the result.
void say(std::string line) {
  line.push_back('\n');
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

// Produces "no answer", "ok <json>" or "error <json>", the forms the test matches line by line.
std::string show(const std::optional<CommandResult>& answer) {
  if (!answer) return "no answer";
  return *answer ? "ok " + answer->value().dump() : "error " + answer->error().dump();
}

// Drives the commands from a worker thread: it calls the core plugin families directly with
// invocations made to look as if they came from a window's page, and sends every GTK access
// through on_main.
class Driver {
 public:
  Driver(velkora::shell::App app, std::string base, std::filesystem::path checkpoints)
      : app_(std::move(app)),
        families_(velkora::core::make_core_plugins()),
        base_(std::move(base)),
        checkpoints_(std::move(checkpoints)) {}

  // Main-thread work from the worker, waited for (bounded).
  template <class T>
  std::optional<T> on_main(std::function<T()> fn) {
    // The promise is shared with the queued lambda, so it stays alive if on_main returns on
    // timeout before the main thread runs fn.
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    // A refused scheduling and a 20 s timeout both give nullopt; an abandoned future is simply
    // dropped.
    if (!app_.backend().run_on_main_thread([done, fn] { done->set_value(fn()); })) return std::nullopt;
    if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Searches the open windows by label on the main thread; nullopt when none matches or the main
  // thread did not answer.
  std::optional<ShellWindow> window(const std::string& label) {
    auto found = on_main<std::optional<ShellWindow>>([this, label]() -> std::optional<ShellWindow> {
      for (auto& w : app_.backend().open_windows())
        if (w.label() == label) return w;
      return std::nullopt;
    });
    // Flattens the optional-of-optional from on_main into one.
    return found ? *found : std::nullopt;
  }

  // Empty when the window has no web view or the main thread did not answer.
  std::string page_url(const ShellWindow& w) {
    return on_main<std::string>([w] {
             std::string url;
             (void)w.with_webview([&](NativeWebview* v) { url = velkora::shell::current_page_url(v); });
             return url;
           })
        .value_or("");
  }

  // Calls `key` from the page the window `from` shows now and waits (bounded) for its answer.
  std::optional<CommandResult> call(const std::string& key, json args, const std::string& from,
                                    bool quiet = false) {
    const auto caller = window(from);
    if (!caller) {
      say("call " + key + " from " + from + ": no such window");
      return std::nullopt;
    }
    // The invocation carries args as given; only the handler is rewritten below.
    velkora::testing::TestInvoke invoke(app_, key, args);
    // "handler": n names the calling page's n-th callback.
    if (const auto handler = args.find("handler"); handler != args.end() && handler->is_number_integer()) {
      const auto ids = velkora::testing::page_callback_ids(*caller).value_or(std::vector<std::uint64_t>{});
      const auto n = handler->get<std::int64_t>();
      // For example handler 2 with page ids [7, 8, 9] becomes 8; a number outside 1..ids.size() is
      // passed on unchanged.
      if (n >= 1 && static_cast<std::size_t>(n) <= ids.size()) invoke.invoke().args["handler"] = ids[n - 1];
    }
    // The command sees the caller's window and the URL its page shows now, so commands without a
    // label act on that window.
    invoke.from(*caller).page(page_url(*caller));
    const auto bar = key.find('|');
    // Skips the 7 characters of "plugin:": "plugin:window|title" gives family "window" and command
    // "title".
    const std::string family = key.substr(7, bar - 7);
    // If no family matches, nothing answers and the wait below times out, printed as "no answer".
    for (auto& plugin : families_)
      if (plugin->name() == family) plugin->invoke(key.substr(bar + 1), invoke.invoke());
    std::optional<CommandResult> result = invoke.wait(20s);
    // quiet keeps polls and state queries out of the output; poll and state print their own
    // summary lines.
    if (!quiet) say("call " + key + " " + args.dump() + " from " + from + " -> " + show(result));
    return result;
  }

  // Repeats a query until it answers `expected` (bounded): window changes reach GTK later.
  void poll(const std::string& key, const json& args, const std::string& from, const json& expected) {
    std::optional<CommandResult> last;
    // Up to 400 tries 50 ms apart, about 20 s plus call time; only the last answer is printed, and
    // on timeout it is the non-matching one, so the test's expected line is then missing.
    for (int i = 0; i < 400; ++i) {
      last = call(key, args, from, true);
      if (last && *last && **last == expected) break;
      std::this_thread::sleep_for(50ms);
    }
    say("poll " + key + " " + args.dump() + " -> " + show(last));
  }

  // Prints one "state <label> <json>" line from queries made from main: the seven window
  // properties, the web view's offset and the X window id, with "failed" for a query without an ok
  // answer and 0 for an unknown id.
  void state(const std::string& label) {
    json all;
    for (const char* query : {"inner_size", "outer_size", "inner_position", "outer_position", "is_visible",
                              "is_maximized", "is_focused"}) {
      const auto answer = call(std::string("plugin:window|") + query, {{"label", label}}, "main", true);
      all[query] = answer && *answer ? **answer : json("failed");
    }
    const auto offset = call("plugin:webview|webview_position", {{"label", label}}, "main", true);
    all["webview_position"] = offset && *offset ? **offset : json("failed");
    const auto w = window(label);
    const auto xid = w ? on_main<unsigned long>([w] {
      unsigned long id = 0;
      (void)w->with_webview([&](NativeWebview* v) {
        // The id is that of the GDK window of the web view's toplevel widget, the client window
        // the test inspects with xwininfo.
        GdkWindow* native = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(v)));
        if (native) id = GDK_WINDOW_XID(native);
      });
      return id;
    })
                       : std::nullopt;
    all["xid"] = xid.value_or(0);
    say("state " + label + " " + all.dump());
  }

  // Announces the checkpoint, then waits up to 1200 × 50 ms = 60 s for the test's file; on timeout
  // it says so and continues.
  void checkpoint(const std::string& name) {
    say("checkpoint " + name);
    for (int i = 0; i < 1200; ++i) {
      if (std::filesystem::exists(checkpoints_ / name)) return;
      std::this_thread::sleep_for(50ms);
    }
    say("checkpoint " + name + " timed out");
  }

  // Whether the window's inspector has a web view; `on_screen`: and that it is mapped.
  bool devtools_shown(const std::string& label, bool on_screen = false) {
    const auto w = window(label);
    if (!w) return false;
    return on_main<bool>([w, on_screen] {
             bool shown = false;
             (void)w->with_webview([&](NativeWebview* v) {
               // The inspector's web view is null until the inspector has one, so that alone means
               // shown when on_screen is false.
               auto* inspector =
                   webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(v)));
               shown = inspector && (!on_screen || gtk_widget_get_mapped(GTK_WIDGET(inspector)));
             });
             return shown;
           })
        .value_or(false);
  }

  // Runs on the worker thread, started once main's first page has finished loading.
  void run_scenario();

 private:
  velkora::shell::App app_;
  // The plugin families the driver calls directly, made by make_core_plugins.
  std::vector<std::unique_ptr<velkora::shell::Plugin>> families_;
  // Base URL of the test server, used to build the absolute URL for navigate.
  std::string base_;
  std::filesystem::path checkpoints_;
};

void Driver::run_scenario() {
  // A server page in main opens a window on a path of its origin.
  call("plugin:webview|create_webview_window",
       {{"label", "login"}, {"url", "/login"}, {"title", "Sign in"}, {"width", 500}, {"height", 400}},
       "main");
  // Same label again: the test expects this second create to be refused.
  call("plugin:webview|create_webview_window", {{"label", "login"}, {"url", "/login"}}, "main");
  poll("plugin:window|inner_size", {{"label", "login"}}, "main", {{"width", 500}, {"height", 400}});
  poll("plugin:window|is_visible", {{"label", "login"}}, "main", true);
  call("plugin:window|title", {{"label", "login"}}, "main");
  // Empty args from login: the title query acts on the calling window.
  call("plugin:window|title", json::object(), "login");
  call("plugin:webview|get_all_webviews", json::object(), "main");
  // webview_size belongs to the webview family; every other query here goes to the window family.
  for (const char* query :
       {"scale_factor", "theme", "current_monitor", "primary_monitor", "available_monitors",
        "cursor_position", "is_minimized", "is_fullscreen", "is_resizable", "is_decorated", "is_closable",
        "is_enabled", "is_always_on_top", "is_maximizable", "is_minimizable", "activity_name",
        "scene_identifier", "webview_size"})
    call(std::string(query == std::string("webview_size") ? "plugin:webview|" : "plugin:window|") + query,
         {{"label", "login"}}, "main");
  call("plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}, "main");
  // (-10, 10) lies left of the only screen; the test expects null.
  call("plugin:window|monitor_from_point", {{"x", -10}, {"y", 10}}, "main");
  call("plugin:window|title", {{"label", "nowhere"}}, "main");
  state("main");
  state("login");
  checkpoint("created");

  call("plugin:window|set_size", {{"label", "login"}, {"width", 620}, {"height", 380}}, "main");
  poll("plugin:window|inner_size", {{"label", "login"}}, "main", {{"width", 620}, {"height", 380}});
  state("login");
  checkpoint("resized");

  call("plugin:window|center", {{"label", "login"}}, "main");
  // Centering has no query to poll for, so the window manager gets a fixed 300 ms to move the
  // window.
  std::this_thread::sleep_for(300ms);
  state("login");
  checkpoint("centered");

  // Hidden from its own page with empty args, so the command acts on the caller.
  call("plugin:window|hide", json::object(), "login");
  poll("plugin:window|is_visible", {{"label", "login"}}, "main", false);
  state("login");
  checkpoint("hidden");

  call("plugin:window|show", {{"label", "login"}}, "main");
  poll("plugin:window|is_visible", {{"label", "login"}}, "main", true);
  std::this_thread::sleep_for(300ms);
  state("login");
  checkpoint("shown");

  // The same toggle is called twice: first it maximizes, then at 403 it restores.
  call("plugin:window|internal_toggle_maximize", {{"label", "login"}}, "main");
  poll("plugin:window|is_maximized", {{"label", "login"}}, "main", true);
  std::this_thread::sleep_for(300ms);
  state("login");
  checkpoint("maximized");

  call("plugin:window|internal_toggle_maximize", {{"label", "login"}}, "main");
  poll("plugin:window|is_maximized", {{"label", "login"}}, "main", false);
  std::this_thread::sleep_for(300ms);
  state("login");
  checkpoint("restored");

  // main asks to be focused; the later is_focused on login then shows the focus moved away from
  // it.
  call("plugin:window|set_focus", json::object(), "main");
  poll("plugin:window|is_focused", json::object(), "main", true);
  call("plugin:window|is_focused", {{"label", "login"}}, "main");

  call("plugin:webview|internal_toggle_devtools", {{"label", "login"}}, "main");
  for (int i = 0; i < 400 && !devtools_shown("login"); ++i) std::this_thread::sleep_for(50ms);
  say(std::string("devtools login ") + (devtools_shown("login") ? "shown" : "hidden"));
  say(std::string("devtools main ") + (devtools_shown("main") ? "shown" : "hidden"));
  // A close asked for while the inspector is still coming up is not heard.
  for (int i = 0; i < 400 && !devtools_shown("login", true); ++i) std::this_thread::sleep_for(50ms);
  call("plugin:webview|internal_toggle_devtools", {{"label", "login"}}, "main");
  for (int i = 0; i < 400 && devtools_shown("login"); ++i) std::this_thread::sleep_for(50ms);
  say(std::string("devtools login ") + (devtools_shown("login") ? "shown" : "hidden"));

  // Events between the two pages; their pages report what reaches their callbacks 1, 2 and 3
  // to the test server.
  call("plugin:event|listen", {{"event", "ping"}, {"handler", 1}}, "main");
  call("plugin:event|listen", {{"event", "ping"}, {"handler", 2}}, "login");
  // The answer to listen is the listener's event id, which unlisten needs to drop callback 3.
  const auto dropped = call("plugin:event|listen", {{"event", "ping"}, {"handler", 3}}, "login");
  if (dropped && *dropped)
    call("plugin:event|unlisten", {{"event", "ping"}, {"event_id", **dropped}}, "login");
  // The payload carries U+2028 and a closing script tag; the test expects it back unchanged in
  // both reports.
  call("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}, {"text", "a\u2028b</script>"}}}},
       "main");
  // emit_to names login only, so main's callback 1 must not report this payload.
  call("plugin:event|emit_to", {{"target", "login"}, {"event", "ping"}, {"payload", 2}}, "main");
  checkpoint("events");

  // A navigation takes the page's listeners along: the new page hears no ping.
  const auto login = window("login");
  if (login) (void)login->navigate(base_ + "/login?again");
  // Waits up to 200 × 50 ms = 10 s for the new URL, then 500 ms more before listening from the new
  // page.
  for (int i = 0; i < 200 && login && page_url(*login) != base_ + "/login?again"; ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(500ms);
  // The new login page's callback 1 listens for pong; its report is the control at 444.
  call("plugin:event|listen", {{"event", "pong"}, {"handler", 1}}, "login");
  call("plugin:event|emit", {{"event", "ping"}, {"payload", 3}}, "main");
  // Sent after the ping, this one must arrive: once it has, a stray ping would have too.
  call("plugin:event|emit_to", {{"target", "login"}, {"event", "pong"}, {"payload", "control"}}, "main");
  checkpoint("navigated");

  call("plugin:window|close", {{"label", "login"}}, "main");
  // Closing is asynchronous, so poll until only main is listed.
  poll("plugin:window|get_all_windows", json::object(), "main", {"main"});
  call("plugin:window|is_visible", {{"label", "login"}}, "main");
  checkpoint("closed");

  call("plugin:webview|create_webview_window",
       {{"label", "hidden"}, {"url", "/branches"}, {"visible", false}}, "main");
  call("plugin:window|is_visible", {{"label", "hidden"}}, "main");
  call("plugin:window|destroy", {{"label", "hidden"}}, "main");
  poll("plugin:window|get_all_windows", json::object(), "main", {"main"});

  // Closing main quits although another window is open.
  call("plugin:webview|create_webview_window", {{"label", "branches"}, {"url", "/branches"}}, "main");
  poll("plugin:window|is_visible", {{"label", "branches"}}, "main", true);
  // main was built with exit_on_close, so this close ends the run.
  call("plugin:window|close", json::object(), "main");
}

}  // namespace

int main(int argc, char** argv) {
  // Two arguments are needed: the server base URL and the checkpoint folder.
  if (argc < 3) {
    say("usage: velkora_windows_driver <server base URL> <checkpoint folder>");
    return 2;
  }
  const std::string base = argv[1];
  velkora::testing::DriverApp app;
  app.context.package_info.name = "Windows Driver";
  app.window.url = base + "/";
  app.window.title = "Main";
  app.window.inner_size = {700, 500};
  // Closing main ends the application even while other windows are open.
  app.window.exit_on_close = true;
  // Emplaced in setup, once the running App exists; the worker reads it only after the first
  // finished page load.
  std::optional<Driver> driver;
  std::thread worker;
  app.window.on_page_load = [&](const ShellWindow&, const std::string& url, velkora::shell::PageLoadEvent e) {
    say(std::string("page-load main ") +
        (e == velkora::shell::PageLoadEvent::Started ? "started " : "finished ") + url);
    // Only the first Finished load of main starts the worker; joinable() skips every later one.
    if (e != velkora::shell::PageLoadEvent::Finished || worker.joinable()) return;
    worker = std::thread([&] {
      driver->run_scenario();
      say("scenario done");
    });
  };
  // Hands the running App to Driver; returning an empty expected lets startup continue.
  app.setup = [&](velkora::shell::App& running, const ShellWindow&) -> std::expected<void, std::string> {
    driver.emplace(running, base, argv[2]);
    return {};
  };
  // Any event other than Ready and ExitRequested prints as "exit".
  app.on_event = [](velkora::shell::App&, velkora::shell::RunEvent e) {
    say(std::string("event ") + (e == velkora::shell::RunEvent::Ready           ? "ready"
                                 : e == velkora::shell::RunEvent::ExitRequested ? "exit-requested"
                                                                                : "exit"));
  };
  const int code = velkora::testing::run_driver(std::move(app));
  // run_driver returns when the application has quit; the worker is joined before printing, since
  // its lambda refers to main's locals.
  if (worker.joinable()) worker.join();
  // The test expects "run-returned 0" as the last sign of a clean exit.
  say("run-returned " + std::to_string(code));
  return code;
}
