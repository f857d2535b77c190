#include "src/server/readiness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/util/diag.hpp"
#include "platform/util/text.hpp"

namespace velkora::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBuffer = 1024;
constexpr std::size_t kCollectionCap = 4096;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A blocking connect; an interrupted connect goes on in the background, so wait for it.
bool connect_blocking(int fd, const sockaddr* addr, socklen_t len) {
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    const int r = ::poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    int err = 0;
    socklen_t err_len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
  }
}

std::string health_request(std::uint16_t port) {
  return "GET /api/health?launch=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

}  // namespace

std::string_view status_name(ServerStatus status) {
  switch (status) {
    case ServerStatus::Ready:
      return "Ready";
    case ServerStatus::PortInUse:
      return "PortInUse";
    case ServerStatus::Crashed:
      return "Crashed";
    case ServerStatus::TimedOut:
      return "TimedOut";
  }
  return "Crashed";
}

bool health_attempt(std::string_view token, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* addrs = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &addrs) != 0) return false;
  int fd = -1;
  for (addrinfo* a = addrs; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect_blocking(fd, a->ai_addr, a->ai_addrlen)) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(addrs);
  if (fd < 0) return false;
  Socket socket(fd);

  timeval timeout{0, 800'000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  const std::string request = health_request(port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }

  std::string collected;
  char buffer[kReceiveBuffer] = {};
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;  // closed, timed out, interrupted or failed
    collected.append(buffer, static_cast<std::size_t>(n));
    if (collected.size() >= kCollectionCap) break;
  }
  return reply_shows_ready(collected, token);
}

bool reply_shows_ready(std::string_view reply, std::string_view token) {
  std::string pattern = "\"launch\":\"";
  pattern += token;
  pattern += '"';
  return util::utf8_lossy(reply).find(pattern) != std::string::npos;
}

bool port_in_use(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Socket socket(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int connect_errno = errno;
  const auto started = Clock::now();
  if (::fcntl(fd, F_SETFL, flags) < 0) return false;
  if (rc == 0) return true;
  if (connect_errno != EINPROGRESS) return false;
  const auto budget = std::chrono::milliseconds(500);
  while (true) {
    const auto elapsed = Clock::now() - started;
    if (elapsed >= budget) return false;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(budget - elapsed).count();
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(remaining, 1)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) continue;
    if (p.revents & (POLLHUP | POLLERR)) {
      int err = 0;
      socklen_t len = sizeof err;
      (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      return false;
    }
    return true;
  }
}

ServerStatus wait_until_ready(ServerProcessHandle& handle, std::string_view token,
                              const WaitOptions& options) {
  const auto deadline = Clock::now() + options.deadline;
  ServerStatus status;
  while (true) {
    if (health_attempt(token, options.port)) return ServerStatus::Ready;
    if (auto polled = handle.poll(); polled && *polled) {
      util::eprintln("Embedded server exited during startup: " + exit_status_text(**polled));
      status = port_in_use(options.port) ? ServerStatus::PortInUse : ServerStatus::Crashed;
      break;
    }
    if (Clock::now() >= deadline) {
      status = port_in_use(options.port) ? ServerStatus::PortInUse : ServerStatus::TimedOut;
      break;
    }
    std::this_thread::sleep_for(options.pause);
  }
  util::eprintln("Embedded server not ready on 127.0.0.1:" + std::to_string(options.port) + ": " +
                 std::string(status_name(status)) + ". Not loading it.");
  return status;
}

}  // namespace velkora::server
