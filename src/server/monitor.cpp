#include "src/server/monitor.hpp"

#include <thread>

#include "platform/util/diag.hpp"
#include "platform/util/url.hpp"
#include "src/server/error_page.hpp"
#include "src/server/process.hpp"
#include "src/server/readiness.hpp"

namespace velkora::server {

void server_monitor(shell::App app, shell::Window window, std::chrono::milliseconds interval) {
  while (true) {
    std::this_thread::sleep_for(interval);
    auto* state = app.try_state<ServerProcess>();
    if (!state) return;
    {
      std::lock_guard lock(state->lock);
      if (!state->server) return;
      const auto polled = state->server->poll();
      if (!polled || !*polled) continue;  // running, or the wait failed: ask again later
      util::eprintln("Embedded server exited: " + exit_status_text(**polled));
      // Emptied before the page is queued: the load-retry watchdog only retries while the
      // record holds a server, so no retry can land after the page.
      state->server.reset();
    }
    if (auto url = util::Url::parse(error_page_url(static_cast<std::uint8_t>(ServerStatus::Crashed))))
      (void)window.navigate(url->str());
    return;
  }
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::Exit) return;
  auto* state = app.try_state<ServerProcess>();
  if (!state) return;
  std::lock_guard lock(state->lock);
  if (auto server = std::exchange(state->server, std::nullopt)) server->kill();
}

}  // namespace velkora::server
