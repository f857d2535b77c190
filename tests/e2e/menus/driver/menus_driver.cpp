// Runs the shell's menu, tray and resource commands against real GTK windows, as the bridge
// would call them (on a worker thread, with the calling window), and reports what the
// desktop and the page saw as lines on standard output.
//
//   velkora_menus_driver menubar|tray|navigated|apart
//
// The page registers nine callbacks with the bridge's page side; the n-th writes n and what it
// was given into the document title, which the driver reports. A "handler" argument n names
// the page's n-th callback.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/core/core.hpp"
#include "platform/core/resources.hpp"
#include "platform/shell/shell.hpp"
#include "tests/support/driver/startup.hpp"
#include "tests/support/invoke.hpp"

namespace {

using namespace velkora;
using Json = nlohmann::json;
using namespace std::chrono_literals;

void say(std::string line) {
  line.push_back('\n');
  (void)!write(STDOUT_FILENO, line.data(), line.size());
}

const char* kPage =
    "data:text/html;charset=utf-8,<!doctype html><title>ready</title><script>"
    "window.__ids = []; for (let n = 1; n <= 9; ++n) window.__ids.push(window.__VELKORA_IPC__.callback("
    "(payload) => { document.title = 'callback ' + n + ' ' + JSON.stringify(payload); }));"
    "</script><body>menus</body>";

// An outside page that replaced the one that made a menu and listened: it watches for anything
// the bridge hands to it.
const char* kSnoop =
    "data:text/html;charset=utf-8,<!doctype html><title>snoop</title><script>"
    "for (const type of ['velkora:callback', 'velkora:reply'])"
    "  addEventListener(type, (e) => { document.title = 'heard ' + e.detail; }, true);"
    "for (let n = 0; n < 50; ++n) window.__VELKORA_IPC__.callback("
    "(payload) => { document.title = 'heard callback ' + JSON.stringify(payload); });"
    "</script><body>snoop</body>";

class Driver {
 public:
  explicit Driver(std::string scenario)
      : scenario_(std::move(scenario)), families_(core::make_core_plugins()) {}

  // The page's n-th callback for every "handler": n in `args`.
  void name_handlers(Json& args) const {
    if (args.is_object()) {
      for (auto& [key, value] : args.items()) {
        if (key == "handler" && value.is_number_integer() && value.get<std::int64_t>() >= 1 &&
            value.get<std::size_t>() <= ids_.size())
          value = ids_[value.get<std::size_t>() - 1];
        else
          name_handlers(value);
      }
    } else if (args.is_array()) {
      for (auto& value : args) name_handlers(value);
    }
  }

  // Reads the ids of the callbacks the window's current page registered.
  void load_ids(const shell::Window& window) {
    auto ids = testing::page_callback_ids(window);
    if (!ids) return say("ids-timeout");
    ids_ = std::move(*ids);
    say("ids " + std::to_string(ids_.size()));
  }

  // Navigates the window and waits (bounded) until its page has the title `title`.
  void go(const shell::Window& window, const std::string& url, const std::string& title) {
    (void)window.navigate(url);
    for (int i = 0; i < 200; ++i) {
      std::string now;
      on_main(window, [&](WebKitWebView* view) {
        const char* t = webkit_web_view_get_title(view);
        now = t ? t : "";
      });
      if (now == title) return;
      std::this_thread::sleep_for(100ms);
    }
    say("navigation-timeout " + title);
  }

  shell::CommandResult call(const shell::Window& window, const std::string& key, Json args = Json::object()) {
    const auto bar = key.find('|');
    name_handlers(args);
    velkora::testing::TestInvoke invoke(*app_, "plugin:" + key, std::move(args));
    invoke.from(window);
    for (const auto& f : families_)
      if (f->name() == key.substr(0, bar)) f->invoke(key.substr(bar + 1), invoke.invoke());
    auto result = invoke.wait(60s).value_or(std::unexpected(Json("no answer")));
    say("call " + key + " " + (result ? "ok " + result->dump() : "error " + result.error().dump()));
    return result;
  }

  // Runs `fn` on the main thread with the window's web view and waits for it (bounded).
  void on_main(const shell::Window& window, std::function<void(WebKitWebView*)> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto queued = window.with_webview([fn = std::move(fn), done](shell::NativeWebview* native) {
      fn(reinterpret_cast<WebKitWebView*>(native));
      done->set_value();
    });
    if (!queued || future.wait_for(20s) != std::future_status::ready) say("main-thread-timeout");
  }

  // Lets queued rebuilds and page scripts run.
  void settle(const shell::Window& window) {
    std::this_thread::sleep_for(300ms);
    on_main(window, [](WebKitWebView*) {});
  }

  int run() {
    static const std::uint8_t icon[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    testing::DriverApp driver;
    driver.context.package_info.name = "Menus Driver";
    driver.context.config.identifier = "app.velkora.menus-driver";
    driver.context.default_window_icon = {icon, 2, 2};
    driver.window.url = kPage;
    driver.window.title = "menus";
    driver.window.on_page_load = testing::on_finished_loads([this](const shell::Window& window,
                                                                   const std::string&, int count) {
      if (count != 1) return;
      (void)window.with_webview([](shell::NativeWebview* native) {
        g_signal_connect(native, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer) {
                           const char* title = webkit_web_view_get_title(view);
                           say(std::string("title ") + (title ? title : ""));
                         }),
                         nullptr);
      });
      worker_ = std::thread([this, window] {
        load_ids(window);
        if (scenario_ == "menubar")
          menubar(window);
        else if (scenario_ == "navigated")
          navigated(window);
        else if (scenario_ == "tray")
          tray(window);
        else if (scenario_ == "apart")
          apart(window);
        app_->exit(0);
      });
    });
    driver.setup = [this](shell::App& app, const shell::Window&) -> std::expected<void, std::string> {
      app_ = app;
      return {};
    };
    const int code = testing::run_driver(std::move(driver));
    if (worker_.joinable()) worker_.join();
    other_.reset();  // its windows go on this thread, GTK's
    say("exit " + std::to_string(code));
    return code;
  }

 private:
  // Another window of this application on the test page, built on the main thread.
  std::optional<shell::Window> open_window(const shell::Window& main, const std::string& label) {
    std::optional<shell::Window> opened;
    on_main(main, [&](WebKitWebView*) {
      shell::WindowSpec spec;
      spec.label = label;
      spec.url = kPage;
      if (auto built = app_->build_window(std::move(spec))) opened = *built;
    });
    return opened;
  }

  static std::string describe_shell(GtkWidget* shell) {
    std::string out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* c = children; c; c = c->next) {
      GtkWidget* item = GTK_WIDGET(c->data);
      if (!out.empty()) out += ",";
      if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        out += "-";
        continue;
      }
      const char* label = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : nullptr;
      out += label ? label : "?";
      if (!gtk_widget_get_sensitive(item)) out += "(disabled)";
      if (GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)))
        out += "(checked)";
      if (GtkWidget* sub = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr)
        out += "[" + describe_shell(sub) + "]";
    }
    g_list_free(children);
    return out;
  }

  static GtkWidget* find(GtkWidget* widget, const std::function<bool(GtkWidget*)>& match) {
    if (match(widget)) return widget;
    if (GTK_IS_MENU_ITEM(widget)) {
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
        if (GtkWidget* found = find(sub, match)) return found;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find(GTK_WIDGET(c->data), match);
    g_list_free(children);
    return found;
  }

  static GtkWidget* item_labelled(GtkWidget* root, const std::string& label) {
    return find(root, [&](GtkWidget* w) {
      const char* text = GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_label(GTK_MENU_ITEM(w)) : nullptr;
      return text && label == text;
    });
  }

  void report_menu_bars(const shell::Window& window) {
    on_main(window, [](WebKitWebView* view) {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      int bars = 0;
      find(top, [&](GtkWidget* w) {
        if (GTK_IS_MENU_BAR(w)) {
          ++bars;
          say("menubar " + describe_shell(w));
        }
        return false;
      });
      say("menubars " + std::to_string(bars));
    });
  }

  void activate(const shell::Window& window, const std::string& label) {
    on_main(window, [label](WebKitWebView* view) {
      GtkWidget* item = item_labelled(gtk_widget_get_toplevel(GTK_WIDGET(view)), label);
      say("activate " + label + (item ? "" : " missing"));
      if (item) gtk_menu_item_activate(GTK_MENU_ITEM(item));
    });
  }

  void menubar(const shell::Window& main) {
    report_menu_bars(main);  // the shell's default bar
    auto menu = call(main, "menu|new",
                     {{"handler", 5},
                      {"items",
                       {{{"text", "File"},
                         {"items",
                          {{{"id", "hello"}, {"text", "Say Hello"}, {"accelerator", "Ctrl+H"}},
                           {{"kind", "check"}, {"id", "wrap"}, {"text", "Wrap"}, {"handler", 6}},
                           {{"kind", "predefined"}, {"item", "separator"}},
                           {{"id", "off"}, {"text", "Unavailable"}, {"enabled", false}}}}},
                        {{"text", "Help"}, {"items", {{{"id", "about"}, {"text", "About"}}}}}}}});
    if (!menu) return;
    const Json rid = (*menu)["rid"];
    call(main, "menu|set_as_window_menu", {{"rid", rid}});
    settle(main);
    report_menu_bars(main);

    activate(main, "Say Hello");
    settle(main);
    activate(main, "Wrap");
    settle(main);

    // A change reaches the bar on screen.
    auto hello = call(main, "menu|get", {{"rid", rid}, {"id", "hello"}});
    if (hello) call(main, "menu|set_text", {{"rid", (*hello)["rid"]}, {"text", "Greet"}});
    settle(main);
    report_menu_bars(main);

    call(main, "menu|popup", {{"rid", rid}, {"x", 40}, {"y", 30}});
    settle(main);
    on_main(main, [](WebKitWebView* view) {
      for (GList* menus = gtk_menu_get_for_attach_widget(GTK_WIDGET(view)); menus; menus = menus->next) {
        GtkWidget* popup = GTK_WIDGET(menus->data);
        say(std::string("popup ") + (gtk_widget_get_mapped(popup) ? "shown " : "hidden ") +
            describe_shell(popup));
        gtk_menu_popdown(GTK_MENU(popup));
      }
    });

    // Resources go with the web view of the page that made them.
    const std::optional<shell::Window> second = open_window(main, "second");
    if (!second) return say("second-window missing");
    call(*second, "image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
    call(*second, "menu|new", {{"items", {{{"text", "x"}}}}});
    say("resources second " + std::to_string(core::Resources::of(*app_).count("second")));
    on_main(*second, [](WebKitWebView* view) {
      gtk_window_close(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
    });
    settle(main);
    say("resources second " + std::to_string(core::Resources::of(*app_).count("second")));
    say("resources main " + std::to_string(core::Resources::of(*app_).count("main")));

    // The application's menu bar: every open window's, and that of windows built later.
    auto everywhere =
        call(main, "menu|new", {{"items", {{{"text", "App"}, {"items", {{{"text", "Everywhere"}}}}}}}});
    if (!everywhere) return;
    call(main, "menu|set_as_app_menu", {{"rid", (*everywhere)["rid"]}});
    settle(main);
    const std::optional<shell::Window> third = open_window(main, "third");
    if (!third) return say("third-window missing");
    say("window main");
    report_menu_bars(main);
    say("window third");
    report_menu_bars(*third);
  }

  // A page makes a window menu and listens for an event, then an outside page replaces it; the
  // menu stays, but neither its clicks nor the events reach the new page. A page made after it
  // gets its own.
  void navigated(const shell::Window& main) {
    auto menu =
        call(main, "menu|new",
             {{"handler", 5},
              {"items", {{{"text", "File"}, {"items", {{{"id", "hello"}, {"text", "Say Hello"}}}}}}}});
    if (!menu) return;
    call(main, "menu|set_as_window_menu", {{"rid", (*menu)["rid"]}});
    call(main, "event|listen", {{"event", "tick"}, {"handler", 7}});
    const std::optional<shell::Window> second = open_window(main, "second");
    if (!second) return say("second-window missing");
    settle(main);

    go(main, kSnoop, "snoop");
    say("snooping");
    activate(main, "Say Hello");
    call(*second, "event|emit", {{"event", "tick"}, {"payload", "secret"}});
    settle(main);
    settle(main);
    say("snooped");

    go(main, kPage, "ready");
    load_ids(main);
    auto again =
        call(main, "menu|new",
             {{"handler", 5},
              {"items", {{{"text", "Again"}, {"items", {{{"id", "again"}, {"text", "Say Again"}}}}}}}});
    if (!again) return;
    call(main, "menu|set_as_window_menu", {{"rid", (*again)["rid"]}});
    settle(main);
    activate(main, "Say Again");
    settle(main);
    call(main, "event|listen", {{"event", "tick"}, {"handler", 7}});
    call(*second, "event|emit", {{"event", "tick"}, {"payload", "for the new page"}});
    settle(main);
  }

  // A second application in the same process, with a window labelled as the first's: an app
  // menu set in the first is not the second's, whose window keeps the shell's default bar with
  // its keys (Quit's claimed by the window, the edit keys only shown).
  void apart(const shell::Window& main) {
    std::optional<shell::Window> theirs;
    on_main(main, [&](WebKitWebView*) {
      shell::AppContext context;
      context.package_info.name = "Other_App";
      auto built = shell::Builder().build(std::move(context));
      if (!built) return say("other-build-error " + built.error());
      other_ = built->handle();
      shell::WindowSpec spec;
      spec.label = "main";
      spec.url = kPage;
      auto window = other_->build_window(std::move(spec));
      if (window) theirs = *window;
    });
    if (!theirs) return say("other-window missing");
    auto everywhere =
        call(main, "menu|new", {{"items", {{{"text", "App"}, {"items", {{{"text", "Everywhere"}}}}}}}});
    if (!everywhere) return;
    call(main, "menu|set_as_app_menu", {{"rid", (*everywhere)["rid"]}});
    settle(main);
    settle(*theirs);
    say("window ours");
    report_menu_bars(main);
    say("window theirs");
    report_menu_bars(*theirs);
    on_main(*theirs, [](WebKitWebView* view) {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      struct Key {
        const char* label;
        guint key;
      };
      for (const Key& k : {Key{"_Quit", GDK_KEY_q}, Key{"_Undo", GDK_KEY_z}, Key{"Select _All", GDK_KEY_a}}) {
        GtkWidget* item = item_labelled(top, k.label);
        if (!item) {
          say(std::string("key ") + k.label + " missing");
          continue;
        }
        // Shown: set on the item's label, or bound to the item itself.
        guint key = 0;
        GdkModifierType mods{};
        if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(item)); child && GTK_IS_ACCEL_LABEL(child))
          gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &mods);
        GList* closures = gtk_widget_list_accel_closures(item);
        const bool shown = (key == k.key && mods == GDK_CONTROL_MASK) || closures;
        g_list_free(closures);
        const bool claimed = gtk_accel_groups_activate(G_OBJECT(top), k.key, GDK_CONTROL_MASK);
        say(std::string("key ") + k.label + (shown ? " shown" : " hidden") +
            (claimed ? " claimed" : " left to the page"));
      }
    });
  }

  // Waits (bounded) for the test's go-ahead: the file step-N in $VELKORA_DRIVER_STEPS.
  static bool next_step(int n) {
    const char* dir = std::getenv("VELKORA_DRIVER_STEPS");
    if (!dir) return false;
    const std::string file = std::string(dir) + "/step-" + std::to_string(n);
    for (int i = 0; i < 600; ++i) {
      if (access(file.c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void tray(const shell::Window& main) {
    auto image = call(main, "image|new",
                      {{"rgba", {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 255, 0, 0, 255, 255}},
                       {"width", 2},
                       {"height", 2}});
    auto menu = call(main, "menu|new",
                     {{"items",
                       {{{"id", "show"}, {"text", "Show Window"}, {"handler", 8}},
                        {{"id", "later"}, {"text", "Later"}, {"enabled", false}}}}});
    if (!image || !menu) return;
    auto tray = call(main, "tray|new",
                     {{"id", "velkora-test"},
                      {"icon", *image},
                      {"menu", (*menu)["rid"]},
                      {"title", "Ready"},
                      {"handler", 9}});
    if (!tray) return;
    settle(main);
    say("tray-ready");
    if (!next_step(1)) return say("no-go");
    call(main, "tray|set_visible", {{"rid", (*tray)["rid"]}, {"visible", false}});
    settle(main);
    say("tray-hidden");
    if (!next_step(2)) return say("no-go");
    call(main, "tray|remove_by_id", {{"id", "velkora-test"}});
    settle(main);
    say("tray-removed");
    if (!next_step(3)) return say("no-go");
  }

  std::string scenario_;
  std::vector<std::unique_ptr<shell::Plugin>> families_;
  std::optional<shell::App> app_;
  std::optional<shell::App> other_;  // a second application in the process ("apart")
  std::thread worker_;
  std::vector<std::uint64_t> ids_;  // the current page's callbacks, in the order it made them
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    say("usage: velkora_menus_driver menubar|tray|navigated|apart");
    return 2;
  }
  Driver driver(argv[1]);
  return driver.run();
}
