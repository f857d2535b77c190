#pragma once
// The launch token: the proof a server gives that it is the one just started.
#include <string>

namespace velkora::server {

// 16 lower-case hex digits from the system's random source.
std::string random_hex64();

// 32 lower-case hex digits: two random_hex64 in a row. It lives in memory and in the server's
// environment only.
std::string make_launch_token();

}  // namespace velkora::server
