/*
 * Sends one HTTP/1.1 request to a loopback port over a blocking socket and returns what follows
 * the reply's head. It returns nothing when the socket, the connect or the reply fails.
 */
#include "tests/support/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velkora::testing {

std::optional<std::string> loopback_request(const std::string& method, const std::string& target,
                                            const std::string& body, std::uint16_t port,
                                            std::chrono::seconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit bounds each receive, not the whole exchange: a server that sends something within
  // every interval keeps the read going.
  timeval limit{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // Reading stops when the server closes. A reply without a blank line after its head gives
  // nothing, and an empty body gives an empty text.
  const auto start = reply.find("\r\n\r\n");
  if (start == std::string::npos) return std::nullopt;
  return reply.substr(start + 4);
}

}  // namespace velkora::testing
