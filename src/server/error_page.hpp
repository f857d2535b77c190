#pragma once
#include <cstdint>
#include <string>

namespace velkora::server {

// The error page of a start-up outcome (the ServerStatus number) as a data: URL; 1 and 3
// have pages of their own, every other number gets the "stopped unexpectedly" page.
std::string error_page_url(std::uint8_t kind);

}  // namespace velkora::server
