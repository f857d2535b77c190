#pragma once
// The end of start-up: storing the server, the start URL, the main window with its page-load
// handler and back bar, and the watcher threads after a ready start.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"
#include "src/server/process.hpp"
#include "src/server/readiness.hpp"

namespace velkora::server {

// The shell's setup step: launch, readiness wait, main window, watchers.
std::expected<void, std::string> start_local_server_and_main_window(shell::App& app);

struct StartupTimings {
  WaitOptions wait;
  std::chrono::milliseconds monitor_interval{1000};
  std::chrono::milliseconds retry_interval{1200};
};

// The back-bar script with the start URL in place of its placeholder.
std::string back_bar_script(std::string_view start_url);

struct MainPageLoadState {
  std::string back_bar_script;
  std::shared_ptr<std::atomic<bool>> loaded;
};

// The main window built during the wait: hidden, nothing loaded. Its page-load state is filled
// in once the start URL is known, before anything can load.
struct HiddenMainWindow {
  shell::Window window;
  std::shared_ptr<MainPageLoadState> page_state;
};
std::expected<HiddenMainWindow, std::string> build_hidden_main_window(shell::App& app);

// Steps after the wait: `launched` is absent after the early-failure road. The main window is
// `hidden` opened on the start URL, or else built now. Timings are parameters so tests can run
// them quickly; the product uses the defaults.
std::expected<void, std::string> finish_startup(shell::App& app, std::optional<ServerProcessHandle> launched,
                                                std::optional<ServerStatus> status,
                                                const StartupTimings& timings = {},
                                                std::optional<HiddenMainWindow> hidden = std::nullopt);

// Puts the server into the application's record (fatal when none is registered).
void store_server(shell::App& app, ServerProcessHandle server);

void on_main_page_load(const shell::Window& window, const std::string& url, shell::PageLoadEvent event,
                       const MainPageLoadState& state);

// Loads the start URL again, up to six times, until some page has finished loading. It stops
// too once the record in `app` holds no server: the monitor empties it before it shows the
// "stopped" page, which a later retry would replace.
void load_retry_watchdog(shell::App app, shell::Window window, std::string start_url,
                         std::shared_ptr<std::atomic<bool>> loaded,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(1200));

}  // namespace velkora::server
