// Page menus and tray icons on the real desktop: a GTK window under Xvfb for menu bars, and a
// private session bus with a recording StatusNotifierWatcher for tray icons.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/display.hpp"
#include "tests/support/process.hpp"
#include "tests/support/subprocess.hpp"

namespace velkora::testing {
namespace {

using namespace std::chrono_literals;

// Bounds both the wait for the driver's "exit 0" line and the wait for its exit, so a driver that
// hangs fails its test after 90 seconds instead of blocking the run.
constexpr auto kRun = 90s;  // a fresh WebKit in a sanitizer build, the whole scenario

// Splits on '\n' only, so a final newline adds no empty line: "a\nb\n" gives {"a", "b"}, and ""
// gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Compares whole lines for equality, not substrings, so "menubars 1" does not match a line
// "menubars 10".
bool has_line(const std::string& out, const std::string& line) {
  const auto lines = lines_of(out);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each test gets its own virtual display and isolated home. display_ is declared before home_, so
// it is built first and is alive when child_env() passes it to home_.environment().
class MenusE2E : public ::testing::Test {
 protected:
  std::map<std::string, std::string> child_env() const {
    auto env = home_.environment(display_);
    env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    // Appends to whatever ASan options the test runner set, joined with ':': "halt_on_error=1"
    // becomes "halt_on_error=1:detect_leaks=0", while an unset or empty value gives just
    // "detect_leaks=0".
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    // Overrides any compositor name inherited through the home's environment with an empty value.
    env["WAYLAND_DISPLAY"] = "";
    return env;
  }

  // Fails if the wait timed out (no status), if the child died from a signal (WIFEXITED false) or
  // if it exited nonzero. The child's stdout and stderr are attached to the failure.
  void expect_clean_exit(Subprocess& child) {
    const auto status = child.wait(kRun);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.out() << child.err();
  }

  VirtualDisplay display_;
  IsolatedHome home_;
};

TEST_F(MenusE2E, AMenuSetAsTheWindowsMenuBarIsShownAndItsItemsReachThePage) {
  Subprocess child({VELKORA_MENUS_DRIVER, "menubar"}, child_env());
  // The driver prints "exit 0" before it exits. This asserts that the scenario reached its end,
  // and expect_clean_exit then checks the real exit status.
  ASSERT_TRUE(child.wait_for_out("exit 0\n", kRun)) << child.out() << child.err();
  expect_clean_exit(child);
  const std::string out = child.out();

  // The page's menu replaced the shell's default bar: one bar, the page's.
  EXPECT_TRUE(has_line(out, "menubar File[Say Hello,Wrap,-,Unavailable(disabled)],Help[About]")) << out;
  // Exactly five lines must read "menubars 1". A missing line or an extra one fails just as a
  // wrong count would.
  const auto lines = lines_of(out);
  const auto bars =
      std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l == "menubars 1"; });
  EXPECT_EQ(bars, 5) << out;

  // Clicks run the page's callbacks with the item's id (and a check item's new state).
  EXPECT_TRUE(has_line(out, "title callback 5 {\"id\":\"hello\"}")) << out;
  EXPECT_TRUE(has_line(out, "title callback 6 {\"checked\":true,\"id\":\"wrap\"}")) << out;

  // Later changes reach the bar on screen.
  EXPECT_TRUE(has_line(out, "menubar File[Greet,Wrap(checked),-,Unavailable(disabled)],Help[About]")) << out;

  // The pop-up shows the same menu.
  EXPECT_TRUE(has_line(out, "popup shown File[Greet,Wrap(checked),-,Unavailable(disabled)],Help[About]"))
      << out;

  // The second window's resources went with its web view; the first window's stayed.
  EXPECT_TRUE(has_line(out, "resources second 3")) << out;
  EXPECT_TRUE(has_line(out, "resources second 0")) << out;
  EXPECT_TRUE(has_line(out, "resources main 8")) << out;

  // The application's menu bar replaces every window's, and windows built later get it too.
  const auto lines_after = [&](const std::string& marker) {
    const auto at = std::find(lines.begin(), lines.end(), marker);
    return at == lines.end() || at + 1 == lines.end() ? std::string() : *(at + 1);
  };
  EXPECT_EQ(lines_after("window main"), "menubar App[Everywhere]") << out;
  EXPECT_EQ(lines_after("window third"), "menubar App[Everywhere]") << out;
}

TEST_F(MenusE2E, MenuClicksAndEventsReachOnlyThePageThatSetThemUp) {
  Subprocess child({VELKORA_MENUS_DRIVER, "navigated"}, child_env());
  ASSERT_TRUE(child.wait_for_out("exit 0\n", kRun)) << child.out() << child.err();
  expect_clean_exit(child);
  const std::string out = child.out();
  const auto lines = lines_of(out);
  // Without these the outside page's part may never have run, and the absence of "title heard"
  // lines below would prove nothing.
  ASSERT_TRUE(has_line(out, "snooping") && has_line(out, "snooped")) << out;
  EXPECT_TRUE(has_line(out, "activate Say Hello")) << "the menu stays with the window: " << out;
  // Every line is checked, so a single "title heard" anywhere fails the test and names the
  // offending line.
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("title heard")) << line;
  // The page that replaced the outside one gets its own clicks and events.
  EXPECT_TRUE(has_line(out, "title callback 5 {\"id\":\"again\"}")) << out;
  // Only the prefix and the suffix of the event line are fixed; whatever the driver prints between
  // them is not checked.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("title callback 7 {\"event\":\"tick\",") &&
           l.ends_with("\"payload\":\"for the new page\"}");
  })) << out;
  // Exactly one such line: the event reached the new page once, not repeated.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("title callback 7"); }),
            1)
      << out;
}

TEST_F(MenusE2E, TwoApplicationsInOneProcessKeepTheirOwnMenuBars) {
  Subprocess child({VELKORA_MENUS_DRIVER, "apart"}, child_env());
  ASSERT_TRUE(child.wait_for_out("exit 0\n", kRun)) << child.out() << child.err();
  expect_clean_exit(child);
  const std::string out = child.out();
  const auto lines = lines_of(out);
  // Same lookup as in the menubar test: the line after the first marker, or "" when there is none.
  const auto line_after = [&](const std::string& marker) {
    const auto at = std::find(lines.begin(), lines.end(), marker);
    return at == lines.end() || at + 1 == lines.end() ? std::string() : *(at + 1);
  };
  EXPECT_EQ(line_after("window ours"), "menubar App[Everywhere]") << out;
  // The other application's window keeps the shell's default bar, mnemonics and keys as ever.
  EXPECT_EQ(line_after("window theirs"),
            "menubar Other__App[_Quit],_Edit[_Undo,_Redo,-,Cu_t,_Copy,_Paste,Select _All]")
      << out;
  EXPECT_TRUE(has_line(out, "key _Quit shown claimed")) << out;
  EXPECT_TRUE(has_line(out, "key _Undo shown left to the page")) << out;
  EXPECT_TRUE(has_line(out, "key Select _All shown left to the page")) << out;
}

// A StatusNotifierWatcher on a private bus that records the items registering with it.
class Watcher {
 public:
  // Starts the bus thread, then blocks up to 20 s until run() publishes its result. On timeout the
  // constructor returns anyway, and ready() reports whether a connection exists.
  explicit Watcher(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return ready_; });
  }
  // Quitting the loop lets run() close the connection and free its context on its own thread
  // before the join.
  ~Watcher() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
  }
  // ready_ also becomes true when connecting failed, so the connection pointer is what tells
  // success.
  bool ready() {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
  }
  // The test thread makes blocking calls through this connection while the watcher's own loop
  // keeps dispatching incoming calls.
  GDBusConnection* connection() { return connection_; }

  // The first registration's sender and object path, waiting for it (bounded).
  std::optional<std::pair<std::string, std::string>> registered(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

 private:
  // Introspection data for the single interface exported. run() registers interfaces[0].
  static constexpr const char* kXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

  // Runs on the watcher thread through its private context. sender is the caller's unique bus
  // name, and arg is whatever string the item passed, a name or an object path. Every method, host
  // registration included, gets an empty reply.
  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const char* arg = nullptr;
      // "&s" borrows the string from params; emplace_back copies it into a std::string before
      // params goes away.
      g_variant_get(params, "(&s)", &arg);
      std::lock_guard lock(self->mutex_);
      self->items_.emplace_back(sender, arg);
      self->changed_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Always reports a host as registered, so an item that checks for one sees it. Every other
  // property read falls through to the item list.
  static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property,
                          GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    const std::string name = property;
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    // Each entry is the sender followed by its argument, e.g. ":1.5" and "/StatusNotifierItem"
    // give ":1.5/StatusNotifierItem".
    for (const auto& [sender, path] : self->items_)
      g_variant_builder_add(&builder, "s", (sender + path).c_str());
    return g_variant_builder_end(&builder);
  }

  // Runs the watcher's bus connection on a private main context pushed as this thread's default.
  // Method calls and property reads are therefore dispatched by this thread's loop and not by the
  // global default context.
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GError* error = nullptr;
    // Authenticating as a client of a message bus connects to the private daemon and obtains a
    // unique name for the connection.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      // Static, so the table outlives the registration, which keeps only a pointer to it; the
      // property setter slot is null.
      static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
      g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      // The registration holds its own reference to the interface info, so the node info can be
      // released here.
      g_dbus_node_info_unref(info);
      // Claims the watcher's well-known name with no flags. A synchronous call needs no running
      // loop. The reply is discarded, so a refused name goes unnoticed here.
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    } else {
      g_clear_error(&error);
    }
    {
      // Published under the mutex even when the connection failed, so the constructor wakes at
      // once instead of waiting out its 20 s.
      std::lock_guard lock(mutex_);
      connection_ = connection;
      ready_ = true;
      changed_.notify_all();
    }
    // Blocks until the destructor quits the loop; the teardown below then runs in reverse order of
    // setup.
    g_main_loop_run(loop_);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  // Written by the watcher thread in run() and read by the destructor.
  GMainLoop* loop_ = nullptr;
  // Guards ready_, connection_ and items_. changed_ is notified once when run() publishes and
  // again on every item registration.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  GDBusConnection* connection_ = nullptr;
  std::vector<std::pair<std::string, std::string>> items_;
};

// A property of the item, as a host would read it; null when the item is not there.
GVariant* item_property(GDBusConnection* bus, const std::string& name, const std::string& path,
                        const char* property) {
  // A standard Properties.Get with the reply type checked as "(v)". Any error, such as the owner
  // having left the bus or no object at the path, gives a null reply.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  // Unwraps the boxed value; the caller owns the returned reference and must unref it.
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string string_property(GDBusConnection* bus, const std::string& name, const std::string& path,
                            const char* property) {
  GVariant* value = item_property(bus, name, path, property);
  // "<missing>" stands in for a failed read, so equality checks simply fail with a readable value.
  if (!value) return "<missing>";
  // Strings and object paths come back as their text. Other types are printed in GVariant text
  // form, e.g. an int32 of 5 gives "5".
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                             g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)
                         ? g_variant_get_string(value, nullptr)
                         : g_variant_print(value, FALSE);
  g_variant_unref(value);
  return text;
}

// The labels of the menu's top items, as a host reads them over the menu protocol, with their ids.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const std::string& name,
                                                    const std::string& path) {
  std::vector<std::pair<int, std::string>> items;
  const char* props[] = {"label", nullptr};
  // GetLayout from root id 0, depth -1, asking only for "label". Only the root's direct children
  // are read below. A failed call returns an empty list.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                                "GetLayout", g_variant_new("(ii^as)", 0, -1, props), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return items;
  // The reply is (u(ia{sv}av)): child 1 is the root layout, and its child 2 is the array of boxed
  // children, each an (ia{sv}av).
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* child_props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    child_props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    // A child without a label is recorded with an empty string.
    g_variant_lookup(child_props, "label", "&s", &label);
    items.emplace_back(id, label ? label : "");
    g_variant_unref(child_props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

TEST_F(MenusE2E, ATrayIconRegistersWithTheWatcherAndItsMenuClickReachesThePage) {
  // A private session bus; --print-address=1 writes its address on stdout, and its first line is
  // taken as the address.
  Subprocess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  ASSERT_TRUE(bus.wait_for_out("\n", 20s)) << bus.err();
  const std::string address = lines_of(bus.out()).front();
  // Created before the driver starts, so the watcher is already on the bus when the item looks for
  // it.
  Watcher watcher(address);
  ASSERT_TRUE(watcher.ready());

  auto env = child_env();
  // Points the driver at the private bus instead of any session bus the runner has.
  env["DBUS_SESSION_BUS_ADDRESS"] = address;
  TempDir steps;
  env["VELKORA_DRIVER_STEPS"] = steps.path().string();
  int step = 0;
  // Each call creates the next empty marker file, "step-1", "step-2", "step-3", in the folder the
  // driver is given through VELKORA_DRIVER_STEPS; the test then waits for the driver's next
  // report.
  const auto go_on = [&] { write_file(steps.path() / ("step-" + std::to_string(++step)), ""); };
  Subprocess child({VELKORA_MENUS_DRIVER, "tray"}, env);
  ASSERT_TRUE(child.wait_for_out("tray-ready\n", kRun)) << child.out() << child.err();
  const auto item = watcher.registered(20s);
  ASSERT_TRUE(item.has_value()) << child.out() << child.err();
  const auto& [name, arg] = *item;
  // The item names itself by its object path on the sender's connection.
  const std::string path = arg.front() == '/' ? arg : "/StatusNotifierItem";
  GDBusConnection* conn = watcher.connection();

  EXPECT_EQ(string_property(conn, name, path, "Id"), "velkora_test");
  EXPECT_EQ(string_property(conn, name, path, "Title"), "Ready");
  EXPECT_EQ(string_property(conn, name, path, "Status"), "Active");
  // The icon is a PNG of the page's pixels in the folder the item names.
  const std::string icon = string_property(conn, name, path, "IconName");
  const std::string dir = string_property(conn, name, path, "IconThemePath");
  GError* error = nullptr;
  // The icon file is the theme folder joined with the icon name and ".png".
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file((dir + "/" + icon + ".png").c_str(), &error);
  ASSERT_NE(pixbuf, nullptr) << dir << "/" << icon << ": " << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
  const guint8* px = gdk_pixbuf_read_pixels(pixbuf);
  // The first three bytes are the RGB of the top-left pixel.
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{255, 0, 0}));
  g_object_unref(pixbuf);

  // The menu as a host shows it; a click on an item reaches the page's callback.
  const std::string menu_path = string_property(conn, name, path, "Menu");
  const auto items = menu_items(conn, name, menu_path);
  ASSERT_EQ(items.size(), 2u) << child.out();
  EXPECT_EQ(items[0].second, "Show Window");
  EXPECT_EQ(items[1].second, "Later");
  // A dbusmenu Event: item id, "clicked", int32 0 as data, timestamp 0. The reply is ignored; the
  // proof is the page's callback line below.
  GVariant* clicked = g_dbus_connection_call_sync(
      conn, name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", items[0].first, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (clicked) g_variant_unref(clicked);
  EXPECT_TRUE(child.wait_for_out("title callback 8 {\"id\":\"show\"}\n", 20s)) << child.out();

  go_on();
  ASSERT_TRUE(child.wait_for_out("tray-hidden\n", 20s)) << child.out();
  // Hiding keeps the item on the bus and changes its Status.
  EXPECT_EQ(string_property(conn, name, path, "Status"), "Passive");

  go_on();
  ASSERT_TRUE(child.wait_for_out("tray-removed\n", 20s)) << child.out();
  // Removed: the item is no longer on the bus.
  GVariant* gone = item_property(conn, name, path, "Id");
  // After removal the Get fails, so item_property returns null.
  EXPECT_EQ(gone, nullptr);
  if (gone) g_variant_unref(gone);

  go_on();
  ASSERT_TRUE(child.wait_for_out("exit 0\n", kRun)) << child.out() << child.err();
  expect_clean_exit(child);
}

}  // namespace
}  // namespace velkora::testing
