#pragma once
#include <chrono>

#include "platform/shell/shell.hpp"

namespace velkora::server {

// Body of the monitor thread: once a second, notices that the server has ended, reports it,
// empties the record and shows the "stopped" page. Acts at most once.
void server_monitor(shell::App app, shell::Window window,
                    std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

// The run-event handler: at the exit event the server is killed (unless already collected).
void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace velkora::server
