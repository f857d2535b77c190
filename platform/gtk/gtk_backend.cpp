// The backend's start, the event loop, and the one sequence every way out of it takes.
#include "platform/gtk/gtk_backend.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "platform/gtk/display_loss.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/renderer.hpp"
#include "platform/util/diag.hpp"

namespace velkora::shell {
namespace gtk {

GtkBackend::GtkBackend(std::string app_name)
    : app_name_(std::move(app_name)), menus_(Menus::make()), default_menu_(default_menu(app_name_)) {
  // The default bar's Quit ends the application as the other ways out do.
  const auto quit = default_menu_->children().front()->children().front();
  quit->set_on_activate([this](MenuNode&) { begin_exit(0, false); });
}

GtkBackend::~GtkBackend() {
  loop_->accepting = false;
  // The last application handle may be dropped on another thread, where GTK must not be
  // touched; the windows then simply go with the process.
  if (on_main_thread()) {
    destroy_windows();
    release_warm_view();
  }
}

int GtkBackend::run(const std::function<std::expected<void, std::string>()>& setup,
                    const std::function<void(RunEvent)>& on_event) {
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
        hold_work(&held);
        in_setup_ = true;
        auto ok = setup();
        in_setup_ = false;
        hold_work(nullptr);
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

bool GtkBackend::setup_pause(std::chrono::milliseconds duration) {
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

std::expected<void, std::string> GtkBackend::run_on_main_thread(std::function<void()> fn) {
  if (!loop_->accepting.load()) return std::unexpected(kSendError);
  post([loop = loop_, fn = std::move(fn)] {
    if (loop->accepting.load()) fn();
  });
  return {};
}

void GtkBackend::queue_exit(int code, bool restart) {
  if (!loop_->accepting.load()) return;
  post([this, loop = loop_, code, restart] {
    if (loop->accepting.load()) begin_exit(code, restart);
  });
}

// A signal in the setup step's pauses waits for it to return, which it does at once.
void GtkBackend::on_signal() {
  if (in_setup_)
    exit_pending_ = true;
  else
    begin_exit(0, false);
}

void GtkBackend::begin_exit(int code, bool restart) {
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
void GtkBackend::end_without_display() {
  // No run event reaches the program before its setup step has returned.
  if (exiting_ || in_setup_) return;
  exiting_ = true;
  exit_code_ = 1;
  deliver(RunEvent::ExitRequested);
  loop_->accepting = false;
  deliver(RunEvent::Exit);
}

void GtkBackend::deliver(RunEvent event) {
  if (on_event_ && *on_event_) (*on_event_)(event);
}

namespace {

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
}  // namespace gtk

std::expected<std::unique_ptr<Backend>, std::string> make_backend(const AppContext& context) {
  if (!gtk::on_main_thread()) return std::unexpected("the window shell must be created on the main thread");
  // Before GTK starts any thread of its own: the choice may set environment variables.
  gtk::renderer_for_this_machine();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return std::unexpected(std::string("failed to initialise GTK: cannot open display ") +
                           (display && *display ? display : "(DISPLAY is not set)"));
  }
  if (auto ok = gtk::set_default_icon(context.default_window_icon); !ok) return std::unexpected(ok.error());
  const std::string& name = context.package_info.name;
  return std::make_unique<gtk::GtkBackend>(name.empty() ? "Application" : name);
}

}  // namespace velkora::shell
