#include "src/server/main_window.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "embedded/back_bar_js.hpp"
#include "platform/util/diag.hpp"
#include "platform/util/os_error.hpp"
#include "platform/util/script_template.hpp"
#include "platform/util/text.hpp"
#include "platform/util/url.hpp"
#include "src/app/sign_in.hpp"
#include "src/server/error_page.hpp"
#include "src/server/launch.hpp"
#include "src/server/monitor.hpp"

namespace velkora::server {
namespace {

template <class F>
void spawn_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    util::fatal("failed to spawn thread: " + util::os_error_text(e.code().value()));
  }
}

// The main window's settings; its page-load handler reads `page_state`.
shell::WindowSpec main_window_spec(std::shared_ptr<MainPageLoadState> page_state) {
  shell::WindowSpec spec;
  spec.label = "main";
  spec.title = "Velkora";
  spec.inner_size = {1280, 860};
  spec.min_inner_size = shell::Size{820, 560};
  spec.center = true;
  spec.drag_drop_handler = false;
  // The application is its main window: closing it quits, with the server, whatever pages opened.
  spec.exit_on_close = true;
  spec.on_page_load = [page_state = std::move(page_state)](
                          const shell::Window& window, const std::string& url, shell::PageLoadEvent event) {
    on_main_page_load(window, url, event, *page_state);
  };
  return spec;
}

}  // namespace

// An address that is not text leads to the application's root instead.
std::string back_bar_script(std::string_view start_url) {
  const std::string url = util::is_valid_utf8(start_url) ? std::string(start_url) : "/";
  return util::fill_script(embedded::back_bar_js, {util::ScriptValue::literal("__APP_URL__", url)});
}

void on_main_page_load(const shell::Window& window, const std::string& url, shell::PageLoadEvent event,
                       const MainPageLoadState& state) {
  if (event != shell::PageLoadEvent::Finished) return;
  state.loaded->store(true);
  const auto parsed = util::Url::parse(url);
  if (!parsed || !parsed->host()) return;
  if (app::is_sign_in_host(*parsed->host())) (void)window.eval(state.back_bar_script);
}

void load_retry_watchdog(shell::App app, shell::Window window, std::string start_url,
                         std::shared_ptr<std::atomic<bool>> loaded, std::chrono::milliseconds interval) {
  for (int pass = 1; pass <= 6; ++pass) {
    std::this_thread::sleep_for(interval);
    if (loaded->load()) return;
    auto* state = app.try_state<ServerProcess>();
    if (!state) return;
    // Checked and queued under the lock: the monitor empties the record under it before it
    // queues the "stopped" page, so a retry is either queued ahead of that page or not at all.
    std::lock_guard lock(state->lock);
    if (!state->server) return;
    (void)window.navigate(start_url);
  }
}

void store_server(shell::App& app, ServerProcessHandle server) {
  auto* state = app.try_state<ServerProcess>();
  if (!state) util::fatal("state not managed: the server process record is not registered");
  std::lock_guard lock(state->lock);
  state->server = std::move(server);
}

std::expected<HiddenMainWindow, std::string> build_hidden_main_window(shell::App& app) {
  auto page_state = std::make_shared<MainPageLoadState>();
  auto spec = main_window_spec(page_state);
  spec.deferred = true;
  auto window = app.build_window(std::move(spec));
  if (!window) return std::unexpected(window.error());
  return HiddenMainWindow{std::move(*window), std::move(page_state)};
}

std::expected<void, std::string> finish_startup(shell::App& app, std::optional<ServerProcessHandle> launched,
                                                std::optional<ServerStatus> status,
                                                const StartupTimings& timings,
                                                std::optional<HiddenMainWindow> hidden) {
  if (launched) store_server(app, std::move(*launched));

  const bool ready = status == ServerStatus::Ready;
  std::string text;
  if (ready)
    text = "http://127.0.0.1:3000";
  else
    text = error_page_url(static_cast<std::uint8_t>(status.value_or(ServerStatus::Crashed)));
  auto start_url = util::Url::parse(text);
  if (!start_url) util::fatal("startup url is valid: " + start_url.error());

  auto loaded = std::make_shared<std::atomic<bool>>(false);
  MainPageLoadState page_state{back_bar_script(start_url->str()), loaded};
  std::optional<shell::Window> window;
  if (hidden) {
    *hidden->page_state = std::move(page_state);
    if (auto opened = hidden->window.open(start_url->str()); !opened) return std::unexpected(opened.error());
    window = std::move(hidden->window);
  } else {
    auto spec = main_window_spec(std::make_shared<MainPageLoadState>(std::move(page_state)));
    spec.url = start_url->str();
    auto built = app.build_window(std::move(spec));
    if (!built) return std::unexpected(built.error());
    window = std::move(*built);
  }
  if (!ready) return {};

  spawn_detached([app, window = *window, interval = timings.monitor_interval] {
    server_monitor(app, window, interval);
  });
  spawn_detached(
      [app, window = *window, url = start_url->str(), loaded, interval = timings.retry_interval]() mutable {
        load_retry_watchdog(std::move(app), std::move(window), std::move(url), std::move(loaded), interval);
      });
  return {};
}

std::expected<void, std::string> start_local_server_and_main_window(shell::App& app) {
  auto launched = launch_server(app);
  if (!launched) {
    util::eprintln("Failed to start embedded server: " + launched.error().text);
    return finish_startup(app, std::nullopt, std::nullopt);
  }
  // The first pause builds the main window, hidden and empty, while the server starts, so that
  // after the wait only its load and showing remain. A failed build is tried again after it.
  std::optional<HiddenMainWindow> hidden;
  bool first_pause = true;
  const auto pause = [&](std::chrono::milliseconds length) {
    const auto end = std::chrono::steady_clock::now() + length;
    if (std::exchange(first_pause, false))
      if (auto built = build_hidden_main_window(app)) hidden = std::move(*built);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return app.setup_pause(std::max(left, std::chrono::milliseconds(0)));
  };
  const auto status = wait_until_ready(launched->handle, launched->token, {}, pause);
  launched->token.assign(launched->token.size(), '\0');  // no longer needed; don't keep it around
  if (!status) {
    // The application is ending: its exit event kills the server.
    store_server(app, std::move(launched->handle));
    return {};
  }
  return finish_startup(app, std::move(launched->handle), *status, {}, std::move(hidden));
}

}  // namespace velkora::server
