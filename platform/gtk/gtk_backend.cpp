// The window shell on GTK 3 and WebKitGTK 4.1. Every GTK and WebKit call happens on the main
// thread; other threads only queue closures to the default main context.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bridge/bridge.hpp"
#include "platform/gtk/display_loss.hpp"
#include "platform/gtk/file_drop.hpp"
#include "platform/gtk/menus.hpp"
#include "platform/gtk/renderer.hpp"
#include "platform/shell/shell.hpp"
#include "platform/util/diag.hpp"
#include "platform/util/random.hpp"

namespace velkora::shell {
namespace {

constexpr const char* kSendError = "failed to send message to the webview";

bool on_main_thread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

// While the setup step pauses, the loop turns for GTK's and WebKit's own work only: queued
// closures wait here, in order, until the setup step has returned. Main thread only.
std::vector<std::function<void()>>* held_work = nullptr;

// Queues `fn` to the default main context; the closure is released on the main thread once it
// has run. g_idle_add_full never runs anything on the calling thread, unlike
// g_main_context_invoke, which would when the loop isn't running yet.
void post(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT) {
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        auto* work = static_cast<std::function<void()>*>(data);
        if (held_work)
          held_work->push_back(std::move(*work));
        else
          (*work)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Whether queued work may still run: false once the exit event is being delivered.
struct LoopState {
  std::atomic<bool> accepting{true};
};

struct WindowState {
  std::atomic<bool> alive{true};
  // Main thread only.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  PageLoadHandler on_page_load;
  bool load_failed = false;
  bool exit_on_close = false;
  // Set while a window built deferred waits to be opened: loads the URL and shows the window.
  std::function<void(const std::string& url)> opener;
  // The committed document: its serial (read from any thread), and on the main thread the
  // secret its relay sends with every call and the URL it was committed under.
  std::atomic<std::uint64_t> document{0};
  std::string token;
  std::string committed_url;
};

// Runs `script` in the relay's world of the window's document `document`, on the main thread;
// dropped once the window shows another document. The relay itself checks the token the
// script carries, for a script that reaches the next document all the same.
void run_in_document(const std::shared_ptr<LoopState>& loop, const std::shared_ptr<WindowState>& state,
                     std::uint64_t document, std::function<std::string(const std::string& token)> script) {
  if (!loop->accepting.load() || !state->alive.load() || state->document.load() != document) return;
  post([loop, state, document, script = std::move(script)] {
    if (!loop->accepting.load() || !state->alive.load() || !state->view || state->document.load() != document)
      return;
    const std::string source = script(state->token);
    webkit_web_view_evaluate_javascript(state->view, source.data(), static_cast<gssize>(source.size()),
                                        bridge::kRelayWorld, nullptr, nullptr, nullptr, nullptr);
  });
}

class GtkWindowCore final : public WindowCore {
 public:
  GtkWindowCore(std::string label, std::shared_ptr<LoopState> loop, std::shared_ptr<WindowState> state)
      : label_(std::move(label)), loop_(std::move(loop)), state_(std::move(state)) {}

  const std::string& label() const override { return label_; }

  std::expected<void, std::string> navigate(std::string url) override {
    return send([url = std::move(url)](WebKitWebView* view) { webkit_web_view_load_uri(view, url.c_str()); });
  }

  std::expected<void, std::string> eval(std::string script) override {
    return send([script = std::move(script)](WebKitWebView* view) {
      webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  std::expected<void, std::string> with_webview(std::function<void(NativeWebview*)> fn) override {
    if (on_main_thread()) {
      if (!usable() || !state_->view) return std::unexpected(kSendError);
      fn(reinterpret_cast<NativeWebview*>(state_->view));
      return {};
    }
    return send([fn = std::move(fn)](WebKitWebView* view) { fn(reinterpret_cast<NativeWebview*>(view)); });
  }

  std::expected<void, std::string> open(std::string url) override {
    if (!on_main_thread())
      return send([state = state_, url = std::move(url)](WebKitWebView*) {
        if (auto opener = std::exchange(state->opener, nullptr)) opener(url);
      });
    if (!usable() || !state_->view) return std::unexpected(kSendError);
    auto opener = std::exchange(state_->opener, nullptr);
    if (!opener) return std::unexpected("window \"" + label_ + "\" is already open");
    opener(url);
    return {};
  }

  std::uint64_t document() const override { return state_->document.load(); }

  void run_callback(std::uint64_t document, std::uint64_t handler, nlohmann::json payload) override {
    run_in_document(loop_, state_, document,
                    [handler, payload = std::move(payload)](const std::string& token) {
                      return bridge::relay_callback_script(token, handler, payload);
                    });
  }

  const std::shared_ptr<WindowState>& state() const { return state_; }
  const std::shared_ptr<LoopState>& loop() const { return loop_; }

 private:
  bool usable() const { return loop_->accepting.load() && state_->alive.load(); }

  std::expected<void, std::string> send(std::function<void(WebKitWebView*)> fn) {
    if (!usable()) return std::unexpected(kSendError);
    // The window may close, or the loop start ending, before this runs: check again there.
    post([loop = loop_, state = state_, fn = std::move(fn)] {
      if (loop->accepting.load() && state->alive.load() && state->view) fn(state->view);
    });
    return {};
  }

  std::string label_;
  std::shared_ptr<LoopState> loop_;
  std::shared_ptr<WindowState> state_;
};

struct EditCommand {
  const char* label;
  const char* command;
  guint key;
  GdkModifierType mods;
};

// WebKit binds these keys itself, so the menu shows them without claiming them: a page keeps
// seeing its own Ctrl+Z or Ctrl+A.
constexpr EditCommand kEditCommands[] = {
    {"_Undo", WEBKIT_EDITING_COMMAND_UNDO, GDK_KEY_z, GDK_CONTROL_MASK},
    {"_Redo", WEBKIT_EDITING_COMMAND_REDO, GDK_KEY_z,
     static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
    {nullptr, nullptr, 0, GdkModifierType{}},
    {"Cu_t", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x, GDK_CONTROL_MASK},
    {"_Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c, GDK_CONTROL_MASK},
    {"_Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v, GDK_CONTROL_MASK},
    {"Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a, GDK_CONTROL_MASK},
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(std::string app_name) : app_name_(std::move(app_name)) {}

  void attach(const App& app) override {
    bridge_ = std::make_unique<bridge::Bridge>(app);
    page_scripts_.push_back(bridge::page_script(app.inner()->invoke_key));
    for (const auto& plugin : app.inner()->plugins)
      if (auto script = plugin->page_script(); !script.empty()) page_scripts_.push_back(std::move(script));
    register_builtin_origin(app);
  }

  ~GtkBackend() override {
    loop_->accepting = false;
    // The last application handle may be dropped on another thread, where GTK must not be
    // touched; the windows then simply go with the process.
    if (on_main_thread()) {
      destroy_windows();
      release_warm_view();
    }
  }

  std::expected<Window, std::string> build_window(WindowSpec spec) override {
    if (!on_main_thread()) return std::unexpected("windows can only be built on the main thread");
    if (!loop_->accepting.load()) return std::unexpected("the event loop has ended");
    if (spec.label.empty()) return std::unexpected("a window needs a label");
    if (windows_.contains(spec.label))
      return std::unexpected("a window labelled \"" + spec.label + "\" already exists");
    if (!valid_size(spec.inner_size, 1) || (spec.min_inner_size && !valid_size(*spec.min_inner_size, 0)))
      return std::unexpected("window \"" + spec.label + "\" has an invalid size");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), to_pixels(spec.inner_size.width),
                                to_pixels(spec.inner_size.height));
    if (spec.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = to_pixels(spec.min_inner_size->width);
      hints.min_height = to_pixels(spec.min_inner_size->height);
      gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (spec.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    if (spec.deferred) warm_up_web_engine();
    WebKitWebView* view = create_web_view(warm_view_);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), make_menu_bar(GTK_WINDOW(window), view), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // A page may have replaced the default menu bar for every window.
    gtk::install_app_menu(GTK_WINDOW(window));

    if (spec.drag_drop_handler) {
      // Files dropped on the window are the shell's: the web view gets no drop to navigate to.
      gtk_drag_dest_unset(GTK_WIDGET(view));
      static GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
      gtk_drag_dest_set(box, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
    }

    auto state = std::make_shared<WindowState>();
    state->window = window;
    state->view = view;
    state->on_page_load = std::move(spec.on_page_load);
    state->exit_on_close = spec.exit_on_close;
    auto core = std::make_shared<GtkWindowCore>(spec.label, loop_, state);
    windows_.emplace(spec.label, core);
    if (spec.drag_drop_handler)
      connect_file_drop(box, [this, core](const auto& paths) { notify_drop(Window(core), paths); });

    g_signal_connect_data(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed),
                          new Binding{this, core}, &Binding::release, GConnectFlags{});
    g_signal_connect_data(view, "load-failed", G_CALLBACK(&GtkBackend::on_load_failed),
                          new Binding{this, core}, &Binding::release, GConnectFlags{});
    g_signal_connect_data(window, "destroy", G_CALLBACK(&GtkBackend::on_window_destroyed),
                          new Binding{this, core}, &Binding::release, GConnectFlags{});
    if (bridge_) {
      const std::string signal =
          std::string("script-message-with-reply-received::") + bridge::kMessageHandler;
      g_signal_connect_data(webkit_web_view_get_user_content_manager(view), signal.c_str(),
                            G_CALLBACK(&GtkBackend::on_page_command), new Binding{this, core},
                            &Binding::release, GConnectFlags{});
    }

    gtk_widget_show_all(box);
    auto load_and_show = [this, window, view, visible = spec.visible,
                          focus = spec.focus](const std::string& url) {
      webkit_web_view_load_uri(view, url.c_str());
      release_warm_view();  // its process serves this view now
      gtk_window_set_focus_on_map(GTK_WINDOW(window), focus);
      if (visible) gtk_widget_show(window);
      gtk_widget_grab_focus(GTK_WIDGET(view));
    };
    if (spec.deferred)
      state->opener = std::move(load_and_show);
    else
      load_and_show(spec.url);
    return Window(core);
  }

  int run(const std::function<std::expected<void, std::string>()>& setup,
          const std::function<void(RunEvent)>& on_event) override {
    if (!on_main_thread()) util::fatal("the event loop must run on the main thread");
    if (ran_) util::fatal("the event loop can only run once");
    ran_ = true;
    on_event_ = &on_event;

    std::vector<guint> signal_sources;
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
      signal_sources.push_back(g_unix_signal_add(
          signum,
          [](gpointer self) -> gboolean {
            static_cast<GtkBackend*>(self)->on_signal();
            return G_SOURCE_CONTINUE;
          },
          this));
    }

    // Ahead of everything else the loop has queued; nothing of the program's is handled until it
    // returns, though its pauses let GTK, WebKit and the signals in.
    post(
        [this, &setup] {
          std::vector<std::function<void()>> held;
          held_work = &held;
          in_setup_ = true;
          auto ok = setup();
          in_setup_ = false;
          held_work = nullptr;
          if (!ok) util::fatal("Failed to setup app: " + ok.error());
          for (auto& fn : held) post(std::move(fn));
          running_ = true;
          // A signal during the setup step's pauses: the application never became ready.
          if (exit_pending_)
            begin_exit(0, false);
          else
            deliver(RunEvent::Ready);
        },
        G_PRIORITY_HIGH);

    {
      DisplayLossGuard display_loss([this] { end_without_display(); });
      gtk_main();
    }

    for (guint source : signal_sources) g_source_remove(source);
    destroy_windows();
    release_warm_view();
    on_event_ = nullptr;
    return exit_code_;
  }

  void request_exit(int code) override { queue_exit(code, false); }

  void request_restart() override { queue_exit(0, true); }

  bool restart_requested() const override { return restart_.load(); }

  bool setup_pause(std::chrono::milliseconds duration) override {
    if (!in_setup_ || !on_main_thread()) return Backend::setup_pause(duration);
    bool over = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(duration.count(), 0)));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &over, nullptr);
    g_source_attach(timer, nullptr);
    while (!over && !exit_pending_) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return !exit_pending_;
  }

  std::expected<void, std::string> run_on_main_thread(std::function<void()> fn) override {
    if (!loop_->accepting.load()) return std::unexpected(kSendError);
    post([loop = loop_, fn = std::move(fn)] {
      if (loop->accepting.load()) fn();
    });
    return {};
  }

  std::vector<Window> open_windows() const override {
    std::vector<Window> open;
    for (const auto& [label, core] : windows_) open.emplace_back(core);
    return open;
  }

  void watch_pages(PageWatcher watcher) override { page_watchers_.push_back(std::move(watcher)); }

 private:
  struct Binding {
    GtkBackend* backend;
    std::shared_ptr<GtkWindowCore> core;
    static void release(gpointer data, GClosure*) { delete static_cast<Binding*>(data); }
  };

  // Every web view is made here, so each carries the page side of the bridge: the page's
  // interface and the plugins' scripts in the page's world, and the relay with the only route to
  // the message handler in an isolated world. All of them go into top frames only.
  // A related view runs in the web process its relative already started.
  WebKitWebView* create_web_view(WebKitWebView* related = nullptr) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const std::string& source : page_scripts_) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (bridge_) {
      const std::string relay =
          bridge::relay_script(std::string("window.webkit.messageHandlers.") + bridge::kMessageHandler);
      WebKitUserScript* script = webkit_user_script_new_for_world(
          relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
          bridge::kRelayWorld, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
      webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::kMessageHandler,
                                                                             bridge::kRelayWorld);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    return view;
  }

  // Every message is answered before this returns, so nothing here holds on to its script
  // context (we must never be the one to end its virtual machine, inside WebKit's teardown). A
  // command that answers later gets the empty answer now, and its own through the relay's world
  // of the same document.
  static gboolean on_page_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    GtkBackend* self = binding->backend;
    const auto& state = binding->core->state();
    // The answer travels as the reply's error text, which the relay reads as its answer: a plain
    // string, so no script value is made in this process for it (values made in a context of our
    // own piled up until the engine's allocator gave out).
    const auto answer_now = [&](const std::string& text) {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    };
    if (!state->alive.load() || !state->view || !self->bridge_ || !jsc_value_is_string(value)) {
      answer_now(bridge::answer_text(std::unexpected(nlohmann::json("invalid page command"))));
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    const std::string_view message = text ? text : "";
    const bridge::Sender sender{Window(binding->core), binding->core->label(), state->committed_url,
                                state->document.load(), state->token};
    auto dispatching = std::make_shared<bool>(true);
    std::optional<std::string> now;
    self->bridge_->dispatch(message, sender,
                            [dispatching, &now, loop = self->loop_, state, document = sender.document](
                                bridge::CallId call, CommandResult result) {
                              // Only this thread answers while the handler runs; a worker never does.
                              if (*dispatching && on_main_thread()) {
                                now = bridge::answer_text(result);
                                return;
                              }
                              run_in_document(loop, state, document,
                                              [call, result = std::move(result)](const std::string& token) {
                                                return bridge::relay_answer_script(token, call, result);
                                              });
                            });
    *dispatching = false;
    g_free(text);
    answer_now(now.value_or(std::string()));
    return TRUE;
  }

  // The built-in origin serves the asset table to any web view of the application.
  static void register_builtin_origin(const App& app) {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        context, std::string(acl::kBuiltinScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
          const auto inner = static_cast<std::weak_ptr<detail::AppInner>*>(data)->lock();
          const char* path = webkit_uri_scheme_request_get_path(request);
          std::optional<bridge::BuiltinResponse> response;
          if (inner && inner->context.assets)
            response = bridge::serve_builtin(*inner->context.assets, path ? path : "/");
          if (!response) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
          }
          const auto size = static_cast<gint64>(response->body.size());
          GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
          GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
          webkit_uri_scheme_request_finish(request, stream, size, response->content_type.c_str());
          g_object_unref(stream);
          g_bytes_unref(bytes);
        },
        new std::weak_ptr<detail::AppInner>(app.inner()),
        [](gpointer data) { delete static_cast<std::weak_ptr<detail::AppInner>*>(data); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(acl::kBuiltinScheme).c_str());
  }

  static bool valid_size(const Size& size, double least) {
    constexpr double most = 100000;
    return size.width >= least && size.height >= least && size.width <= most && size.height <= most;
  }

  static int to_pixels(double logical) { return static_cast<int>(std::lround(logical)); }

  // Every web view of the shell is made here, so that what all of them share is set in one place.
  // Floating, as webkit_web_view_new() gives it. A view made related to another shares its web
  // process.

  // WebKit starts a web process, and the network process, when a web view first loads something;
  // that takes about as long as the local server takes to start. A hidden view loading a blank page
  // when a window is built to be opened later gets them going while the window waits. The window's
  // view is made related to it, so its first page loads in that running process, and the hidden
  // view goes: the window's view is a new one, with no blank page in its history or its load
  // events.
  void warm_up_web_engine() {
    if (warm_view_ || !windows_.empty()) return;
    warm_view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(create_web_view()));
    webkit_web_view_load_uri(warm_view_, "about:blank");
  }

  void release_warm_view() {
    if (!warm_view_) return;
    gtk_widget_destroy(GTK_WIDGET(warm_view_));
    g_object_unref(std::exchange(warm_view_, nullptr));
  }

  void queue_exit(int code, bool restart) {
    if (!loop_->accepting.load()) return;
    post([this, loop = loop_, code, restart] {
      if (loop->accepting.load()) begin_exit(code, restart);
    });
  }

  // A signal in the setup step's pauses waits for it to return, which it does at once.
  void on_signal() {
    if (in_setup_)
      exit_pending_ = true;
    else
      begin_exit(0, false);
  }

  // Main thread. The first way out wins; later ones find the loop already ending.
  void begin_exit(int code, bool restart) {
    if (!running_ || exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    if (restart) restart_ = true;
    deliver(RunEvent::ExitRequested);
    loop_->accepting = false;
    deliver(RunEvent::Exit);
    gtk_main_quit();
  }

  // The X display is gone and the process ends right after this, from inside Xlib: the exit
  // events still come first. Nothing here touches GTK.
  void end_without_display() {
    // No run event reaches the program before its setup step has returned.
    if (exiting_ || in_setup_) return;
    exiting_ = true;
    exit_code_ = 1;
    deliver(RunEvent::ExitRequested);
    loop_->accepting = false;
    deliver(RunEvent::Exit);
  }

  void tell_page_watchers(const std::string& label, PageChange change) {
    // A copy: a watcher may add another.
    const auto watchers = page_watchers_;
    for (const auto& watcher : watchers) watcher(label, change);
  }

  void deliver(RunEvent event) {
    if (on_event_ && *on_event_) (*on_event_)(event);
  }

  void destroy_windows() {
    std::vector<GtkWidget*> open;
    for (auto& [label, core] : windows_) open.push_back(core->state()->window);
    for (GtkWidget* window : open) gtk_widget_destroy(window);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    const auto& state = binding->core->state();
    if (load_event == WEBKIT_LOAD_STARTED) state->load_failed = false;
    if (load_event == WEBKIT_LOAD_COMMITTED && state->alive.load()) {
      // A new document: whatever the previous one registered or asked for is not its to have.
      static std::atomic<std::uint64_t> serials{0};
      const char* uri = webkit_web_view_get_uri(view);
      state->committed_url = uri ? uri : "";
      state->token = util::random_hex(16, "a page token");
      state->document = ++serials;
      const std::string adopt = bridge::relay_adopt_script(state->token);
      webkit_web_view_evaluate_javascript(view, adopt.data(), static_cast<gssize>(adopt.size()),
                                          bridge::kRelayWorld, nullptr, nullptr, nullptr, nullptr);
    }
    if (binding->backend->exiting_) return;
    if (load_event == WEBKIT_LOAD_COMMITTED && state->alive.load())
      binding->backend->tell_page_watchers(binding->core->label(), PageChange::Replaced);
    PageLoadEvent event;
    if (load_event == WEBKIT_LOAD_COMMITTED)
      event = PageLoadEvent::Started;
    else if (load_event == WEBKIT_LOAD_FINISHED && !state->load_failed)
      event = PageLoadEvent::Finished;
    else
      return;
    if (!state->alive.load() || !state->on_page_load) return;
    const char* uri = webkit_web_view_get_uri(view);
    // A copy: the handler may close its own window, which releases the stored one.
    const PageLoadHandler handler = state->on_page_load;
    handler(Window(binding->core), uri ? uri : "", event);
  }

  // A load that failed has not finished: WebKit still reports FINISHED after it, and then
  // loads its own error page under the failed URL, which would read as the page having
  // loaded. Taking the failure here keeps both from reaching the page-load handler, so a
  // caller waiting for a real load (to retry one that failed) is not misled.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    static_cast<Binding*>(data)->core->state()->load_failed = true;
    return TRUE;
  }

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* binding = static_cast<Binding*>(data);
    GtkBackend* self = binding->backend;
    const auto& state = binding->core->state();
    if (!state->alive.exchange(false)) return;
    state->view = nullptr;
    state->window = nullptr;
    // The handler may hold a handle on its own window; dropping it breaks that cycle.
    PageLoadHandler released = std::move(state->on_page_load);
    self->windows_.erase(binding->core->label());
    if (!self->exiting_) self->tell_page_watchers(binding->core->label(), PageChange::Closed);
    if (self->windows_.empty() || state->exit_on_close) self->begin_exit(0, false);
  }

  static void on_quit(GtkMenuItem*, gpointer self) { static_cast<GtkBackend*>(self)->begin_exit(0, false); }

  static void on_edit(GtkMenuItem* item, gpointer view) {
    const auto* command = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "velkora-command"));
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
  }

  // The default application menu: the application's own menu with Quit, and Edit acting on
  // this window's web view.
  GtkWidget* make_menu_bar(GtkWindow* window, WebKitWebView* view) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(window, accel);
    g_object_unref(accel);

    GtkWidget* bar = gtk_menu_bar_new();
    auto add_menu = [&](GtkWidget* title) {
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
      return menu;
    };

    GtkWidget* app_menu = add_menu(gtk_menu_item_new_with_label(app_name_.c_str()));
    GtkWidget* quit = gtk_menu_item_new_with_mnemonic("_Quit");
    gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
    g_signal_connect(quit, "activate", G_CALLBACK(&GtkBackend::on_quit), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(app_menu), quit);

    GtkWidget* edit_menu = add_menu(gtk_menu_item_new_with_mnemonic("_Edit"));
    for (const auto& edit : kEditCommands) {
      if (!edit.label) {
        gtk_menu_shell_append(GTK_MENU_SHELL(edit_menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_mnemonic(edit.label);
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), edit.key, edit.mods);
      g_object_set_data(G_OBJECT(item), "velkora-command", const_cast<char*>(edit.command));
      g_signal_connect(item, "activate", G_CALLBACK(&GtkBackend::on_edit), view);
      gtk_menu_shell_append(GTK_MENU_SHELL(edit_menu), item);
    }
    // Menus are not children of the window: show them too, or their accelerators stay dead.
    gtk_widget_show_all(app_menu);
    gtk_widget_show_all(edit_menu);
    return bar;
  }

  std::string app_name_;
  std::unique_ptr<bridge::Bridge> bridge_;
  std::vector<std::string> page_scripts_;
  WebKitWebView* warm_view_ = nullptr;  // ours until the first window has its view
  std::shared_ptr<LoopState> loop_ = std::make_shared<LoopState>();
  std::map<std::string, std::shared_ptr<GtkWindowCore>> windows_;
  std::vector<PageWatcher> page_watchers_;
  const std::function<void(RunEvent)>* on_event_ = nullptr;
  bool ran_ = false;
  bool running_ = false;
  bool exiting_ = false;
  bool in_setup_ = false;
  bool exit_pending_ = false;
  int exit_code_ = 0;
  std::atomic<bool> restart_{false};
};

std::expected<void, std::string> set_default_icon(const Icon& icon) {
  if (icon.rgba.empty()) return {};
  if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return std::unexpected("the default window icon is not " + std::to_string(icon.width) + "x" +
                           std::to_string(icon.height) + " RGBA pixels");
  // The pixels are constant data of the executable, so the pixbuf borrows them.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> make_backend(const AppContext& context) {
  if (!on_main_thread()) return std::unexpected("the window shell must be created on the main thread");
  // Before GTK starts any thread of its own: the choice may set environment variables.
  gtk::renderer_for_this_machine();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("failed to initialise GTK: cannot open display ") +
                           (display && *display ? display : "(DISPLAY is not set)"));
  }
  if (auto ok = set_default_icon(context.default_window_icon); !ok) return std::unexpected(ok.error());
  const std::string& name = context.package_info.name;
  return std::make_unique<GtkBackend>(name.empty() ? "Application" : name);
}

}  // namespace velkora::shell
