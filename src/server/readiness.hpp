#pragma once
// Waiting until the started server proves itself by echoing the launch token.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/server/process.hpp"

namespace velkora::server {

enum class ServerStatus : std::uint8_t { Ready = 0, PortInUse = 1, Crashed = 2, TimedOut = 3 };

std::string_view status_name(ServerStatus status);

inline constexpr std::uint16_t kServerPort = 3000;

struct WaitOptions {
  std::uint16_t port = kServerPort;
  std::chrono::milliseconds deadline{90'000};
  std::chrono::milliseconds pause{300};
};

// Health attempts until the reply carries the token, the server ends, or the deadline
// passes; writes the two start-up lines on standard error. May collect the exit status
// into `handle`; never signals or closes it.
ServerStatus wait_until_ready(ServerProcessHandle& handle, std::string_view token,
                              const WaitOptions& options = {});

// Spends a pause between health attempts; false when the application is ending.
using PauseFn = std::function<bool(std::chrono::milliseconds)>;

// The same wait with its pauses spent by `pause`. None, and no line written, when a pause
// answered false: the wait ends there.
std::optional<ServerStatus> wait_until_ready(ServerProcessHandle& handle, std::string_view token,
                                             const WaitOptions& options, const PauseFn& pause);

// One health request; true when the reply contains the readiness pattern for `token`. The
// attempt ends at `deadline` at the latest, whatever the listener does.
bool health_attempt(
    std::string_view token, std::uint16_t port = kServerPort,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// True when a health reply's bytes, read as UTF-8 with ill-formed sequences replaced, contain
// the readiness pattern for `token`.
bool reply_shows_ready(std::string_view reply, std::string_view token);

// True when a TCP connection to 127.0.0.1:port is established within 500 ms.
bool port_in_use(std::uint16_t port = kServerPort);

}  // namespace velkora::server
