/*
 * Holds a loopback port for a test. The constructor binds and listens, and only with a non-empty
 * reply starts a thread that accepts, records each request's first line under the mutex and
 * answers. The destructor sets the stop flag, then shuts the socket down so a blocked accept
 * returns, and joins the thread before closing.
 */
#include "tests/support/foreign_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velkora::testing {

ForeignListener::ForeignListener(std::uint16_t port, std::string reply) : reply_(std::move(reply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, 64) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  // With an empty reply no thread starts and nothing ever accepts.
  if (!reply_.empty()) thread_ = std::thread([this] { serve(); });
}

ForeignListener::~ForeignListener() {
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::vector<std::string> ForeignListener::request_lines() const {
  std::lock_guard lock(mutex_);
  return request_lines_;
}

void ForeignListener::serve() {
  while (!stop_) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // After the destructor's shutdown, accept fails and the loop ends here, whatever stop_ holds.
    if (c < 0) return;
    char buf[2048];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) {
      const std::string text(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      // Only the text before the first CRLF of the first recv is kept, so a request line split
      // across reads is recorded cut short.
      request_lines_.push_back(text.substr(0, text.find("\r\n")));
    }
    (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

}  // namespace velkora::testing
