#pragma once
// One HTTP/1.1 request to a server on 127.0.0.1, for tests that talk to the application's
// server the way a page would not: straight over a socket, with a bounded wait.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velkora::testing {

// Sends `method target` with `body` (Connection: close) and reads to the end; the reply's body,
// or nothing when the connection failed or no complete reply came within `timeout`.
std::optional<std::string> loopback_request(const std::string& method, const std::string& target,
                                            const std::string& body = "", std::uint16_t port = 3000,
                                            std::chrono::seconds timeout = std::chrono::seconds(2));

}  // namespace velkora::testing
