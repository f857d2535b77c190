// Windows and their web views: building them, what their handles queue, their load and close
// events, and the page watchers that hear of them.
#include <atomic>
#include <cmath>
#include <utility>

#include "platform/bridge/bridge.hpp"
#include "platform/gtk/file_drop.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/util/random.hpp"

namespace velkora::shell::gtk {
namespace {

bool valid_size(const Size& size, double least) {
  constexpr double most = 100000;
  return size.width >= least && size.height >= least && size.width <= most && size.height <= most;
}

int to_pixels(double logical) {
  return static_cast<int>(std::lround(logical));
}

}  // namespace

std::expected<void, std::string> GtkWindowCore::navigate(std::string url) {
  return send([url = std::move(url)](WebKitWebView* view) { webkit_web_view_load_uri(view, url.c_str()); });
}

std::expected<void, std::string> GtkWindowCore::eval(std::string script) {
  return send([script = std::move(script)](WebKitWebView* view) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

std::expected<void, std::string> GtkWindowCore::with_webview(std::function<void(NativeWebview*)> fn) {
  if (on_main_thread()) {
    if (!usable() || !state_->view) return std::unexpected(kSendError);
    fn(reinterpret_cast<NativeWebview*>(state_->view));
    return {};
  }
  return send([fn = std::move(fn)](WebKitWebView* view) { fn(reinterpret_cast<NativeWebview*>(view)); });
}

std::expected<void, std::string> GtkWindowCore::open(std::string url) {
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

void GtkWindowCore::run_callback(std::uint64_t document, std::uint64_t handler, nlohmann::json payload) {
  run_in_document(loop_, state_, document, [handler, payload = std::move(payload)](const std::string& token) {
    return bridge::relay_callback_script(token, handler, payload);
  });
}

std::expected<void, std::string> GtkWindowCore::send(std::function<void(WebKitWebView*)> fn) {
  if (!usable()) return std::unexpected(kSendError);
  // The window may close, or the loop start ending, before this runs: check again there.
  post([loop = loop_, state = state_, fn = std::move(fn)] {
    if (loop->accepting.load() && state->alive.load() && state->view) fn(state->view);
  });
  return {};
}

std::expected<Window, std::string> GtkBackend::build_window(WindowSpec spec) {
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
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // The default menu bar, or the one a page has set for every window.
  menus_->show_default_bar(GTK_WINDOW(window), view, default_menu_);
  menus_->install_app_menu(GTK_WINDOW(window));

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
  g_signal_connect_data(view, "load-failed", G_CALLBACK(&GtkBackend::on_load_failed), new Binding{this, core},
                        &Binding::release, GConnectFlags{});
  g_signal_connect_data(window, "destroy", G_CALLBACK(&GtkBackend::on_window_destroyed),
                        new Binding{this, core}, &Binding::release, GConnectFlags{});
  connect_page_commands(view, core);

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

std::vector<Window> GtkBackend::open_windows() const {
  std::vector<Window> open;
  for (const auto& [label, core] : windows_) open.emplace_back(core);
  return open;
}

void GtkBackend::watch_pages(PageWatcher watcher) {
  std::lock_guard lock(watchers_mutex_);
  page_watchers_.push_back(std::move(watcher));
}

void GtkBackend::tell_page_watchers(const std::string& label, PageChange change) {
  // A copy: a watcher may add another.
  std::vector<PageWatcher> watchers;
  {
    std::lock_guard lock(watchers_mutex_);
    watchers = page_watchers_;
  }
  for (const auto& watcher : watchers) watcher(label, change);
}

// Every web view is made here, so each carries the page side of the bridge: the page's
// interface and the plugins' scripts in the page's world, and the relay with the only route to
// the transport in an isolated world. All of them go into top frames only.
// Floating, as webkit_web_view_new() gives it. A view made related to another runs in the web
// process its relative already started.
WebKitWebView* GtkBackend::create_web_view(WebKitWebView* related) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (host_) {
    for (const std::string& source : host_->page_scripts()) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    WebKitUserScript* script = webkit_user_script_new_for_world(
        host_->relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge::kRelayWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                           bridge::kRelayWorld);
  }
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content, nullptr));
  g_object_unref(content);
  return view;
}

// WebKit starts a web process, and the network process, when a web view first loads something;
// that takes about as long as the local server takes to start. A hidden view loading a blank page
// when a window is built to be opened later gets them going while the window waits. The window's
// view is made related to it, so its first page loads in that running process, and the hidden
// view goes: the window's view is a new one, with no blank page in its history or its load
// events.
void GtkBackend::warm_up_web_engine() {
  if (warm_view_ || !windows_.empty()) return;
  warm_view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(create_web_view()));
  webkit_web_view_load_uri(warm_view_, "about:blank");
}

void GtkBackend::release_warm_view() {
  if (!warm_view_) return;
  gtk_widget_destroy(GTK_WIDGET(warm_view_));
  g_object_unref(std::exchange(warm_view_, nullptr));
}

void GtkBackend::destroy_windows() {
  std::vector<GtkWidget*> open;
  for (auto& [label, core] : windows_) open.push_back(core->state()->window);
  for (GtkWidget* window : open) gtk_widget_destroy(window);
}

void GtkBackend::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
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
gboolean GtkBackend::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<Binding*>(data)->core->state()->load_failed = true;
  return TRUE;
}

void GtkBackend::on_window_destroyed(GtkWidget*, gpointer data) {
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

}  // namespace velkora::shell::gtk
