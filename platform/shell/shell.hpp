#pragma once
// The window shell: what the program sees of the desktop platform. Plain C++ types only; the
// backend that drives real windows (platform/gtk) or records calls (platform/shell/fake) is
// chosen at link time; what a backend supplies is platform/shell/backend.hpp.
#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/acl/check.hpp"
#include "platform/shell/context.hpp"

namespace velkora::shell {

enum class RunEvent { Ready, ExitRequested, Exit };
enum class PageLoadEvent { Started, Finished };

// The backend's native web view (a WebKitWebView on GTK); only backend-aware code looks inside.
struct NativeWebview;

// A window with its web view. Every method may be called from any thread: the work is queued
// to the event loop and the call returns at once. An error means the request could not be
// queued (the loop is gone or the window was closed).
class WindowCore {
 public:
  virtual ~WindowCore() = default;
  virtual const std::string& label() const = 0;
  virtual std::expected<void, std::string> navigate(std::string url) = 0;
  virtual std::expected<void, std::string> eval(std::string script) = 0;
  virtual std::expected<void, std::string> with_webview(std::function<void(NativeWebview*)> fn) = 0;
  // For a window built with WindowSpec::deferred: loads `url`, then shows the window as its
  // spec says. Runs at once on the main thread; an error for any other window or a second call.
  virtual std::expected<void, std::string> open(std::string url) = 0;
  // The serial of the document the web view shows now (0 before the first commits): every
  // committed navigation gets a new one, unique in the process. Any thread.
  virtual std::uint64_t document() const = 0;
  virtual void run_callback(std::uint64_t document, std::uint64_t handler, nlohmann::json payload) = 0;
};

// A copyable handle on a window.
class Window {
 public:
  explicit Window(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}
  const std::string& label() const { return core_->label(); }
  std::expected<void, std::string> navigate(std::string url) const { return core_->navigate(std::move(url)); }
  std::expected<void, std::string> eval(std::string script) const { return core_->eval(std::move(script)); }
  std::expected<void, std::string> with_webview(std::function<void(NativeWebview*)> fn) const {
    return core_->with_webview(std::move(fn));
  }
  std::expected<void, std::string> open(std::string url) const { return core_->open(std::move(url)); }
  std::uint64_t document() const { return core_->document(); }
  // Runs the page callback `handler` with `payload` in the document `document` of this window only;
  // dropped once that document is no longer the window's page. Any thread.
  void run_callback(std::uint64_t document, std::uint64_t handler, nlohmann::json payload) const {
    core_->run_callback(document, handler, std::move(payload));
  }
  const std::shared_ptr<WindowCore>& core() const { return core_; }

 private:
  std::shared_ptr<WindowCore> core_;
};

// Called on the main thread: once when a navigation has been committed (Started) and once
// when its load has finished (Finished), with the page's URL. A load that fails reports no
// Finished (and no Started when it failed before committing).
using PageLoadHandler = std::function<void(const Window&, const std::string& url, PageLoadEvent)>;

struct Size {
  double width = 0;
  double height = 0;
};

struct WindowSpec {
  std::string label;
  std::string url;  // loaded directly, not through the built-in origin
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool center = false;
  bool drag_drop_handler = true;
  PageLoadHandler on_page_load;
  bool visible = true;
  bool focus = true;  // takes the input focus when shown
  // Closing this window ends the application, whatever other windows are open.
  bool exit_on_close = false;
  // Built hidden with nothing loaded; `url` is ignored and Window::open loads and shows it
  // later. Lets the setup step build its window while it still waits to learn what to show.
  bool deferred = false;
};

class App;

struct Invoke;

// A page command's handler. It runs once the bridge has admitted the call, on a worker thread,
// and answers through invoke.respond, from any thread.
using CommandFn = std::function<void(Invoke&)>;
// Page commands by name.
using CommandTable = std::map<std::string, CommandFn, std::less<>>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called during the build, in registration order, with the plugin's configuration section
  // (null when it has none). An error fails the build.
  virtual std::expected<void, std::string> initialize(App& app, const nlohmann::json& config) {
    (void)app, (void)config;
    return {};
  }
  // The plugin's page commands by name (the key's part after "plugin:NAME|"). The build reads
  // them once into the application's registry; handlers may refer to the plugin, which the
  // application keeps as long as them.
  virtual const CommandTable& commands() const = 0;
  // Runs the command `name` of this plugin; a name it does not have answers an error.
  void invoke(std::string_view name, Invoke& invoke) const;
  // A script for the top frame of every page of every web view, run at document start in the
  // page's own world; empty for none.
  virtual std::string page_script() const { return {}; }
};

// A plugin that is nothing but its table of commands.
class CommandFamily : public Plugin {
 public:
  CommandFamily(std::string name, CommandTable commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string_view name() const override { return name_; }
  const CommandTable& commands() const override { return commands_; }

 private:
  std::string name_;
  CommandTable commands_;
};

// What a platform must supply: platform/shell/backend.hpp.
class Backend;

// The executable's path as it was when the application was built. An update may put a new
// version at that path and delete the running file, which the process then cannot name.
const std::expected<std::filesystem::path, std::string>& executable_path();

namespace detail {
struct AppInner;
}

// A copyable handle on the application, usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  // Managed state by type; nullptr when none of that type is registered.
  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  const AppContext& context() const;
  // "../Resources" from the folder of the executable (its path at start), absolute, symbolic
  // links resolved.
  std::expected<std::filesystem::path, std::string> resource_dir() const;
  std::expected<Window, std::string> build_window(WindowSpec spec) const;
  // Backend::setup_pause.
  bool setup_pause(std::chrono::milliseconds duration) const;
  void exit(int code) const;
  // Whether a new instance can be started from the executable's path; the reason when not.
  std::expected<void, std::string> can_restart() const;
  // Ends the application like exit(0), then starts a new instance from the executable's path.
  void restart() const;
  Backend& backend() const;
  // What the shell's own layers keep per application (resource tables, tray ids), so that two
  // applications in one process share none of it: made by `make` on first use, from any
  // thread, and kept as long as the application.
  template <class T, class Make>
  std::shared_ptr<T> own_state(Make make) const {
    return std::static_pointer_cast<T>(
        own_state_any(typeid(T), [&]() -> std::shared_ptr<void> { return make(); }));
  }
  const std::shared_ptr<detail::AppInner>& inner() const { return inner_; }

 private:
  void* find_state(const std::type_info& type) const;
  std::shared_ptr<void> own_state_any(const std::type_info& type,
                                      const std::function<std::shared_ptr<void>()>& make) const;
  std::shared_ptr<detail::AppInner> inner_;
};

// A command's answer to the page: a JSON value, or an error value (a refusal is the string
// "Command <key> not allowed by ACL").
using CommandResult = std::expected<nlohmann::json, nlohmann::json>;

// A page command admitted by the bridge. Handlers run on a worker thread of the bridge and may
// answer from any thread; the first answer wins, later ones and answers to a page that has gone
// away are dropped.
struct Invoke {
  std::string command{};           // the whole key: "clear_sign_in_cookies", "plugin:fs|exists"
  nlohmann::json args{};           // always a JSON object
  std::optional<Window> window{};  // the calling window; its web view has the same label
  std::string webview_label{};
  std::string page_url{};       // the calling document's own URL when it sent the command
  std::uint64_t document = 0;   // the calling document (Window::document); 0 for none
  bool local = false;           // the page is one of the shell's own (built-in origin)
  App app;                      // no default: every command has its application
  acl::CommandAccess access{};  // kept grants, their command scopes, the global scope
  std::function<void(CommandResult)> respond{};
};

// Every page command of an application under its whole key ("plugin:fs|exists",
// "clear_sign_in_cookies"). Filled once by the build, only read afterwards: any thread may look
// up.
class CommandRegistry {
 public:
  // An error when the key is taken.
  std::expected<void, std::string> add(std::string key, CommandFn fn);
  // Every command of `plugin` as "plugin:NAME|COMMAND"; an error when its name is taken.
  std::expected<void, std::string> add(const Plugin& plugin);
  const CommandFn* find(std::string_view key) const;
  // Runs the command that invoke.command names; one nothing handles answers an error.
  void run(Invoke& invoke) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, CommandFn, std::less<>> commands_;
  std::set<std::string, std::less<>> plugins_;  // their names
};

using SetupFn = std::function<std::expected<void, std::string>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;

class Application {
 public:
  explicit Application(App app) : app_(std::move(app)) {}
  App handle() const { return app_; }
  // Runs the event loop with `on_event` until the application exits; returns the exit code.
  // After a restart request a new instance has been started and the code is 0 (1 when it could
  // not be started).
  int run(RunEventHandler on_event);

 private:
  App app_;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  // The program's own command `key` (not a plugin's): "clear_sign_in_cookies".
  Builder& command(std::string key, CommandFn fn);
  Builder& setup(SetupFn setup);
  // Creates the backend (make_backend, or the one given), initialises the plugins in
  // registration order and registers every command; the first failure (a key or plugin name
  // given twice included) fails the build.
  std::expected<Application, std::string> build(AppContext context);
  std::expected<Application, std::string> build(AppContext context, std::unique_ptr<Backend> backend);

 private:
  Builder& manage_any(std::type_index type, std::shared_ptr<void> state);
  std::string invoke_key_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::type_index, std::shared_ptr<void>> state_;
  std::vector<std::pair<std::string, CommandFn>> commands_;
  SetupFn setup_;
};

namespace detail {
struct AppInner {
  AppInner();
  ~AppInner();
  AppContext context;
  std::unique_ptr<Backend> backend;
  // Managed state (Builder::manage) and what the shell's layers make on first use
  // (App::own_state), by type; goes before the backend.
  mutable std::mutex state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::vector<std::unique_ptr<Plugin>> plugins;
  CommandRegistry commands;  // the plugins' and the program's own commands
  SetupFn setup;
  std::string invoke_key;
};
}  // namespace detail

}  // namespace velkora::shell
