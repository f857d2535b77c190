/*
 * Implements the application shell's core. Builder collects plugins, managed state, the program's
 * own commands and a setup step, and build() moves them into one shared AppInner. It then
 * initialises each plugin with its configuration section, fills the CommandRegistry and attaches
 * the backend. App is a copyable handle on that AppInner: it forwards window, pause, exit and
 * restart calls to the backend and keeps typed state under a mutex. Application::run drives the
 * backend's loop and, after a restart request, spawns a new instance from the executable path
 * cached at build.
 */
#include "platform/shell/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "platform/shell/backend.hpp"
#include "platform/shell/paths.hpp"
#include "platform/util/diag.hpp"
#include "platform/util/os_error.hpp"
#include "platform/util/random.hpp"
#include "platform/util/spawn.hpp"

namespace velkora::shell {
namespace {

std::string random_invoke_key() {
  return util::random_hex(16, "the invoke key");
}

// The arguments this process was started with.
std::vector<std::string> own_arguments() {
  // The file holds each argument followed by a NUL byte. "app\0--x\0" splits into {"app", "--x"}:
  // the scan ends when start reaches the size, so the final NUL adds no empty argument, and an
  // unterminated tail is taken whole. A file that cannot be read gives no arguments.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    const auto end = raw.find('\0', start);
    args.emplace_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// Starts a new instance from the executable's path with the arguments this one was given.
std::expected<void, std::string> spawn_new_instance() {
  // The cached path from build time, so a restart still targets the path even after an update has
  // replaced the running file.
  const auto& exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  auto args = own_arguments();
  // argv must have at least argv[0], so an unreadable command line refuses the restart rather than
  // spawning with nothing.
  if (args.empty()) return std::unexpected(std::string("cannot read this process's arguments"));
  // argv[0] stays what this one was given; the program is the executable's path.
  util::SpawnSpec spec{.argv = std::move(args)};
  spec.program = exe->native();
  if (const auto started = util::spawn(spec); !started)
    return std::unexpected(util::os_error_text(started.error()));
  return {};
}

}  // namespace

void Plugin::invoke(std::string_view name, Invoke& invoke) const {
  const auto& table = commands();
  // The lookup takes the string_view directly because CommandTable's std::less<> comparator is
  // transparent.
  if (const auto it = table.find(name); it != table.end()) return it->second(invoke);
  invoke.respond(std::unexpected(
      nlohmann::json("command " + std::string(name) + " not found in plugin " + std::string(this->name()))));
}

std::expected<void, std::string> CommandRegistry::add(std::string key, CommandFn fn) {
  // An empty function is refused here so find never hands out a handler that would throw when
  // called.
  if (!fn) return std::unexpected("command " + key + " has no handler");
  // emplace keeps the first handler for a key; the later one is reported, not stored.
  if (!commands_.emplace(key, std::move(fn)).second)
    return std::unexpected("command " + key + " is given twice");
  return {};
}

std::expected<void, std::string> CommandRegistry::add(const Plugin& plugin) {
  const std::string name(plugin.name());
  // A plugin "fs" with command "exists" registers "plugin:fs|exists".
  const std::string prefix = "plugin:" + name + "|";
  // The name is recorded before its commands; a failing command leaves earlier ones registered,
  // but the build then fails.
  if (!plugins_.insert(name).second) return std::unexpected("plugin " + name + " is given twice");
  for (const auto& [command, fn] : plugin.commands())
    if (auto added = add(prefix + command, fn); !added) return added;
  return {};
}

const CommandFn* CommandRegistry::find(std::string_view key) const {
  const auto it = commands_.find(key);
  return it == commands_.end() ? nullptr : &it->second;
}

void CommandRegistry::run(Invoke& invoke) const {
  if (const CommandFn* fn = find(invoke.command)) return (*fn)(invoke);
  // A plugin asked for a command it does not have says so, as Plugin::invoke does.
  const std::string_view key = invoke.command;
  const auto bar = key.find('|');
  if (key.starts_with("plugin:") && bar != std::string_view::npos) {
    // 7 is the length of "plugin:". For "plugin:fs|nope" with "fs" registered this yields "fs" and
    // answers "command nope not found in plugin fs"; an unknown plugin or an unprefixed key falls
    // through to the generic answer.
    const std::string_view plugin = key.substr(7, bar - 7);
    if (plugins_.contains(plugin))
      return invoke.respond(std::unexpected(nlohmann::json("command " + std::string(key.substr(bar + 1)) +
                                                           " not found in plugin " + std::string(plugin))));
  }
  invoke.respond(std::unexpected(nlohmann::json("command " + invoke.command + " is not available")));
}

std::vector<std::string> CommandRegistry::keys() const {
  std::vector<std::string> keys;
  keys.reserve(commands_.size());
  // Keys come out in the map's sorted order.
  for (const auto& [key, fn] : commands_) keys.push_back(key);
  return keys;
}

bool Backend::setup_pause(std::chrono::milliseconds duration) {
  // Blocks the calling thread for the whole duration and always reports true.
  std::this_thread::sleep_for(duration);
  return true;
}

const AppContext& App::context() const {
  return inner_->context;
}

Backend& App::backend() const {
  return *inner_->backend;
}

const std::expected<std::filesystem::path, std::string>& executable_path() {
  // A function-local static is initialised once, thread-safely. The first call fixes the path or
  // the error for the process's lifetime, which is why build calls it first.
  static const std::expected<std::filesystem::path, std::string> path =
      []() -> std::expected<std::filesystem::path, std::string> {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the executable: " + util::os_error_text(ec.value()));
    return exe;
  }();
  return path;
}

std::expected<std::filesystem::path, std::string> App::resource_dir() const {
  return resource_folder();
}

std::expected<Window, std::string> App::build_window(WindowSpec spec) const {
  return inner_->backend->build_window(std::move(spec));
}

bool App::setup_pause(std::chrono::milliseconds duration) const {
  return inner_->backend->setup_pause(duration);
}

void App::exit(int code) const {
  inner_->backend->request_exit(code);
}

std::expected<void, std::string> App::can_restart() const {
  const auto& exe = executable_path();
  if (!exe) return std::unexpected("cannot restart: " + exe.error());
  struct stat st;
  // stat comes first so a missing file reports its OS error; then it must be a regular file that
  // access() finds executable.
  if (::stat(exe->c_str(), &st) != 0)
    return std::unexpected("cannot restart: " + exe->string() + ": " + util::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("cannot restart: " + exe->string() + " is not a file");
  if (::access(exe->c_str(), X_OK) != 0)
    return std::unexpected("cannot restart: " + exe->string() + ": " + util::os_error_text(errno));
  return {};
}

void App::restart() const {
  inner_->backend->request_restart();
}

std::shared_ptr<void> App::own_state_any(const std::type_info& type,
                                         const std::function<std::shared_ptr<void>()>& make) const {
  std::lock_guard lock(inner_->state_mutex);
  // operator[] inserts an empty slot on first use. make runs under the lock, so concurrent callers
  // get one object per type, and make must not reach own_state or find_state, or the non-recursive
  // mutex deadlocks. A null result from make is retried on the next call.
  auto& slot = inner_->state[std::type_index(type)];
  if (!slot) slot = make();
  return slot;
}

void* App::find_state(const std::type_info& type) const {
  std::lock_guard lock(inner_->state_mutex);
  const auto it = inner_->state.find(std::type_index(type));
  // A raw pointer; AppInner keeps ownership for the application's lifetime.
  return it == inner_->state.end() ? nullptr : it->second.get();
}

int Application::run(RunEventHandler on_event) {
  // The lambdas capture this copy by reference; that holds because backend.run returns before it
  // goes out of scope. No setup step counts as success.
  auto inner = app_;
  Backend& backend = app_.backend();
  const int code = backend.run(
      [&]() -> std::expected<void, std::string> {
        const auto& setup = inner.inner()->setup;
        if (!setup) return {};
        return setup(inner);
      },
      [&](RunEvent event) {
        if (on_event) on_event(inner, event);
      });
  // After a restart request the loop's exit code is dropped: 0 once the new instance started, 1 if
  // not.
  if (backend.restart_requested()) {
    if (auto started = spawn_new_instance(); !started) {
      util::eprintln("failed to restart: " + started.error());
      return 1;
    }
    return 0;
  }
  return code;
}

Builder::Builder() : invoke_key_(random_invoke_key()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> state) {
  // emplace keeps the first state given for a type; a second manage of the same type is ignored.
  state_.emplace(type, std::move(state));
  return *this;
}

Builder& Builder::command(std::string key, CommandFn fn) {
  // Kept in order and checked only at build, where a duplicate key fails.
  commands_.emplace_back(std::move(key), std::move(fn));
  return *this;
}

Builder& Builder::setup(SetupFn setup) {
  setup_ = std::move(setup);
  return *this;
}

namespace detail {
AppInner::AppInner() = default;
AppInner::~AppInner() {
  // What the shell's layers keep may still call on the backend as it goes.
  state.clear();
}
}  // namespace detail

std::expected<Application, std::string> Builder::build(AppContext context) {
  return build(std::move(context), nullptr);
}

std::expected<Application, std::string> Builder::build(AppContext context, std::unique_ptr<Backend> backend) {
  // Remembered now, before an update can replace the running file.
  (void)executable_path();
  auto inner = std::make_shared<detail::AppInner>();
  inner->context = std::move(context);
  if (!backend) {
    auto made = make_backend(inner->context);
    if (!made) return std::unexpected(made.error());
    backend = std::move(*made);
  }
  inner->backend = std::move(backend);
  // Builder members are moved out, so the builder is spent after a build; only the invoke key is
  // copied.
  inner->state = std::move(state_);
  inner->setup = std::move(setup_);
  inner->invoke_key = invoke_key_;
  inner->plugins = std::move(plugins_);
  App app(inner);
  for (auto& plugin : inner->plugins) {
    // Looked up by the plugin's name; absent config gives a null JSON value. A plugin is
    // initialised before its commands are registered, so one that fails leaves none.
    const auto it = inner->context.config.plugins.find(std::string(plugin->name()));
    const nlohmann::json config = it == inner->context.config.plugins.end() ? nlohmann::json() : it->second;
    if (auto ok = plugin->initialize(app, config); !ok)
      return std::unexpected("plugin " + std::string(plugin->name()) + ": " + ok.error());
    if (auto added = inner->commands.add(*plugin); !added) return std::unexpected(added.error());
  }
  // The program's commands come after every plugin's, so a clash is reported against the later
  // key.
  for (auto& [key, fn] : commands_)
    if (auto added = inner->commands.add(std::move(key), std::move(fn)); !added)
      return std::unexpected(added.error());
  // Attached last, once every command is registered.
  inner->backend->attach(app);
  return Application(app);
}

}  // namespace velkora::shell
