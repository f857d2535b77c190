// Runs the GTK window shell through one scenario and reports what happened as lines on
// standard output, for the shell's end-to-end tests (GTK can be initialised once per process
// and its loop must own the main thread, so each scenario is a process of its own).
//
//   velkora_shell_driver <scenario> <url> [<second url>]
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "platform/shell/backend.hpp"

namespace {

using velkora::shell::Backend;
using velkora::shell::NativeWebview;
using velkora::shell::PageLoadEvent;
using velkora::shell::RunEvent;
using velkora::shell::Window;
using velkora::shell::WindowSpec;

void say(std::string line) {
  line.push_back('\n');
  // One write per line: lines from several threads never interleave.
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

bool on_main_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

std::string outcome(const std::expected<void, std::string>& r) {
  return r ? "ok" : "error:" + r.error();
}

const char* event_name(RunEvent e) {
  switch (e) {
    case RunEvent::Ready:
      return "ready";
    case RunEvent::ExitRequested:
      return "exit-requested";
    case RunEvent::Exit:
      return "exit";
  }
  return "?";
}

WebKitWebView* as_view(NativeWebview* native) {
  return reinterpret_cast<WebKitWebView*>(native);
}

GtkWidget* find_menu_item(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text && label == text) return widget;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      if (GtkWidget* found = find_menu_item(sub, label)) return found;
    }
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_menu_item(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

// Activates the window's menu item as a click on it would.
std::function<void(NativeWebview*)> activate(std::string label) {
  return [label = std::move(label)](NativeWebview* native) {
    GtkWidget* item = find_menu_item(gtk_widget_get_toplevel(GTK_WIDGET(as_view(native))), label);
    say("menu " + label + (item ? " activated" : " missing"));
    if (item) gtk_menu_item_activate(GTK_MENU_ITEM(item));
  };
}

// Undo and Redo act on the undo stack of the UI process, which the web process tells of each
// step asynchronously: the item is activated once the view says the command can run, then `then`
// runs. Bounded: after about 5 s the item is activated anyway.
struct WhenEnabled {
  WebKitWebView* view;
  const char* command;
  std::string label;
  std::function<void()> then;
  int tries = 250;
};

void activate_when_enabled(WhenEnabled* pending) {
  webkit_web_view_can_execute_editing_command(
      pending->view, pending->command, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<WhenEnabled*>(data);
        const bool can =
            webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!can && --state->tries > 0) {
          g_timeout_add(
              20,
              [](gpointer again) -> gboolean {
                activate_when_enabled(static_cast<WhenEnabled*>(again));
                return G_SOURCE_REMOVE;
              },
              state);
          return;
        }
        activate(state->label)(reinterpret_cast<NativeWebview*>(state->view));
        state->then();
        delete state;
      },
      pending);
}

void close_window(NativeWebview* native) {
  gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(as_view(native)))));
}

// Counts finished loads per window so the worker thread can wait for them (bounded).
class Loads {
 public:
  void finished() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// 32x32 opaque red.
std::array<std::uint8_t, 32 * 32 * 4> icon_pixels() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = 255;
    px[i + 3] = 255;
  }
  return px;
}

// A pending load: the window and the URL it loads after the first one has finished.
using Retry = std::pair<Window, std::string>;

void report_native_finish(WebKitWebView* view, WebKitLoadEvent e, gpointer data) {
  if (e != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  say(std::string("native-finished ") + (uri ? uri : ""));
  auto* next = static_cast<Retry*>(data);
  if (!next->second.empty()) (void)next->first.navigate(std::exchange(next->second, ""));
}

// The web processes this process has started, by pid: "none" or "pid pid ...".
std::string web_processes() {
  std::string pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto name_end = line.rfind(')');
    const auto name_start = line.find('(');
    if (name_end == std::string::npos || name_start == std::string::npos) continue;
    std::istringstream rest(line.substr(name_end + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() &&
        line.substr(name_start + 1, name_end - name_start - 1).starts_with("WebKitWebProc"))
      pids += (pids.empty() ? "" : " ") + entry.path().filename().string();
  }
  return pids.empty() ? "none" : pids;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    say("usage: velkora_shell_driver <scenario> <url> [<second url>]");
    return 2;
  }
  const std::string scenario = argv[1];
  const std::string url = argv[2];
  const std::string url2 = argc > 3 ? argv[3] : "";

  static const auto icon = icon_pixels();
  velkora::shell::AppContext context;
  context.package_info.name = "Shell Driver";
  context.default_window_icon = {icon, 32, 32};
  auto made = velkora::shell::make_backend(context);
  if (!made) {
    say("backend-error " + made.error());
    return 2;
  }
  Backend& backend = **made;

  std::optional<Window> main_window;
  std::optional<Window> second_window;
  Retry retry{Window(nullptr), ""};
  Loads main_loads;
  std::thread worker;
  std::atomic<bool> worker_started{false};
  bool main_seen = false;  // main thread only
  bool second_seen = false;

  // What each scenario does from another thread once the main window's first page is there.
  auto work = [&] {
    const Window w = *main_window;
    if (scenario == "threads") {
      say("call eval " + outcome(w.eval("document.getElementById('out').textContent = 'changed by eval'")));
      say("call eval " + outcome(w.eval("fetch('/report?text=' + "
                                        "encodeURIComponent(document.getElementById('out').textContent))")));
      say("call with_webview " + outcome(w.with_webview([](NativeWebview* native) {
            WebKitWebView* view = as_view(native);
            const char* uri = WEBKIT_IS_WEB_VIEW(view) ? webkit_web_view_get_uri(view) : nullptr;
            say(std::string("with-webview main-thread=") + (on_main_thread() ? "yes" : "no") +
                " webview=" + (WEBKIT_IS_WEB_VIEW(view) ? "yes" : "no") + " uri=" + (uri ? uri : ""));
          })));
      say("call navigate " + outcome(w.navigate(url2)));
      if (!main_loads.wait(2)) say("timeout waiting for the second page");
      backend.request_exit(7);
    } else if (scenario == "edit") {
      auto js = [&](const std::string& script) { (void)w.eval(script); };
      js("document.getElementById('a').focus()");
      (void)w.with_webview(activate("Select _All"));
      (void)w.with_webview(activate("_Copy"));
      js("document.getElementById('b').focus()");
      (void)w.with_webview(activate("_Paste"));
      js("document.getElementById('a').focus()");
      (void)w.with_webview(activate("Select _All"));
      (void)w.with_webview(activate("Cu_t"));
      js("report('cut')");
      (void)w.with_webview([js](NativeWebview* native) {
        activate_when_enabled(new WhenEnabled{
            as_view(native), WEBKIT_EDITING_COMMAND_UNDO, "_Undo", [js, native] {
              js("report('undo')");
              activate_when_enabled(new WhenEnabled{as_view(native), WEBKIT_EDITING_COMMAND_REDO, "_Redo",
                                                    [js] { js("report('redo')"); }});
            }});
      });
    } else if (scenario == "close-last") {
      say("call with_webview " + outcome(w.with_webview(close_window)));
    } else if (scenario == "two-windows") {
      // Who takes drops, once both windows are realised: the web view itself (handler off) or
      // the shell (handler on, the web view no drop target).
      for (const Window* each : std::initializer_list<const Window*>{&w, &*second_window}) {
        (void)each->with_webview([label = each->label()](NativeWebview* native) {
          GtkWidget* view = GTK_WIDGET(as_view(native));
          const bool web = gtk_drag_dest_get_target_list(view) != nullptr;
          const bool shell = gtk_drag_dest_get_target_list(gtk_widget_get_parent(view)) != nullptr;
          say("drop-target " + label + " web=" + (web ? "yes" : "no") + " shell=" + (shell ? "yes" : "no"));
        });
      }
      say("call second with_webview " + outcome(second_window->with_webview(close_window)));
      // The close is queued; the handle turns unusable once the window is gone.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (second_window->eval("1") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      say("second-closed eval " + outcome(second_window->eval("1")));
      say("second-closed navigate " + outcome(second_window->navigate(url)));
      say("second-closed with_webview " + outcome(second_window->with_webview([](NativeWebview*) {
            say("closure ran on a closed window");
          })));
      say("main-open eval " + outcome(w.eval("1")));
      backend.request_exit(3);
    } else if (scenario == "warm") {
      (void)w.with_webview([](NativeWebview* native) {
        say(std::string("after-load can-go-back=") +
            (webkit_web_view_can_go_back(as_view(native)) ? "yes" : "no") +
            " web-processes=" + web_processes());
      });
      backend.request_exit(0);
    } else if (scenario == "restart") {
      backend.request_restart();
    }
  };

  auto on_page_load = [&](const Window& w, const std::string& page, PageLoadEvent e) {
    say("page-load " + w.label() + (e == PageLoadEvent::Started ? " started " : " finished ") + page);
    if (e != PageLoadEvent::Finished) return;
    if (scenario == "fail-then-load" && page != url2) {
      say("unexpected finish");
      return;
    }
    if (w.label() == "main") {
      main_loads.finished();
      main_seen = true;
    } else {
      second_seen = true;
    }
    // Both windows of the scenario have shown their first page.
    const bool ready = main_seen && (!second_window || second_seen);
    if (ready && !worker_started.exchange(true)) worker = std::thread(work);
  };

  auto setup = [&]() -> std::expected<void, std::string> {
    GList* toplevels = gtk_window_list_toplevels();
    say("setup main-thread=" + std::string(on_main_thread() ? "yes" : "no") +
        " toplevels=" + std::to_string(g_list_length(toplevels)));
    g_list_free(toplevels);
    if (scenario == "setup-error") return std::unexpected("no server here");
    if (scenario == "pause" || scenario == "pause-signal") {
      // Work queued while the setup step pauses waits for it to return.
      (void)backend.run_on_main_thread([] { say("queued work ran"); });
      say("setup pausing");
      bool going = true;
      for (int i = 0; i < (scenario == "pause" ? 3 : 600) && going; ++i)
        going = backend.setup_pause(std::chrono::milliseconds(100));
      say(std::string("setup pause ") + (going ? "over" : "ended by a signal"));
      if (!going) return {};
    }
    if (scenario == "slow-setup") {
      // Stands for a long setup step: holds the loop until the file named by the second
      // argument appears (bounded).
      say("setup waiting");
      for (int i = 0; i < 2000 && access(url2.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    WindowSpec spec;
    spec.label = "main";
    spec.url = url;
    spec.title = "Shell Driver";
    spec.inner_size = {640, 480};
    spec.min_inner_size = velkora::shell::Size{400, 300};
    spec.center = true;
    spec.drag_drop_handler = false;
    spec.on_page_load = on_page_load;
    spec.deferred = scenario == "warm";
    auto built = backend.build_window(spec);
    if (!built) return std::unexpected(built.error());
    main_window = *built;
    if (scenario == "warm") {
      // Built hidden with nothing loaded, the window has the web engine started; opened after a
      // pause, its page loads in that process.
      say("setup web-processes=" + web_processes());
      (void)backend.setup_pause(std::chrono::milliseconds(200));
      say("open " + outcome(main_window->open(url)));
      say("open-again " + outcome(main_window->open(url)));
    }
    retry = {*built, url2};
    if (scenario == "fail-then-load") {
      // What WebKit itself reports, to tell a failed load from one never attempted; once the
      // first load has failed, the second URL is loaded.
      (void)main_window->with_webview([&](NativeWebview* native) {
        g_signal_connect(as_view(native), "load-changed", G_CALLBACK(report_native_finish), &retry);
      });
    }
    if (scenario == "two-windows") {
      WindowSpec again = spec;
      const auto duplicate = backend.build_window(again);
      say("duplicate-label " + (duplicate ? std::string("ok") : "error:" + duplicate.error()));
      auto refused = [&](const std::string& what, WindowSpec bad) {
        const auto result = backend.build_window(std::move(bad));
        say("bad-spec " + what + " " + (result ? std::string("ok") : "error:" + result.error()));
      };
      WindowSpec bad = spec;
      bad.label = "";
      refused("no-label", bad);
      bad.label = "bad";
      bad.inner_size = {0, 480};
      refused("zero-width", bad);
      bad.inner_size = {640, std::nan("")};
      refused("nan-height", bad);
      bad.inner_size = {640, 480};
      bad.min_inner_size = velkora::shell::Size{-1, 300};
      refused("negative-minimum", bad);
      WindowSpec second = spec;
      second.label = "second";
      second.url = url2;
      second.title = "Second";
      second.center = false;
      second.drag_drop_handler = true;
      auto other = backend.build_window(second);
      if (!other) return std::unexpected(other.error());
      second_window = *other;
    }
    return {};
  };

  const int code = backend.run(setup, [&](RunEvent e) { say(std::string("event ") + event_name(e)); });
  if (worker.joinable()) worker.join();
  say("run-returned " + std::to_string(code) + " restart=" + (backend.restart_requested() ? "yes" : "no"));
  if (main_window) {
    say("after-run eval " + outcome(main_window->eval("1")));
    say("after-run navigate " + outcome(main_window->navigate(url)));
    say("after-run with_webview " +
        outcome(main_window->with_webview([](NativeWebview*) { say("closure ran after the loop"); })));
  }
  return code;
}
