/*
 * Decides whether the spawned server is up by requesting its health reply over loopback TCP and
 * looking for the launch token in it. wait_until_ready loops through a health attempt, a
 * non-blocking poll of the process, a deadline check and a caller-supplied pause. A ready reply
 * ends the loop before any other check. When it gives up, a short connect to the port tells
 * "another program holds the port" apart from a crash or a time-out. Buffers that may hold the
 * token are wiped before they are released.
 */
#include "src/server/readiness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/util/diag.hpp"
#include "platform/util/text.hpp"
#include "src/server/wipe.hpp"

namespace velkora::server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReceiveBuffer = 1024;
// Replies are read up to about 4096 bytes; the launch field is looked for only in that prefix.
constexpr std::size_t kCollectionCap = 4096;
// 0.8 seconds without data ends a read.
constexpr std::chrono::microseconds kReceiveTimeout{800'000};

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

// The time left until `deadline`, never negative; none for an unbounded attempt.
std::optional<std::chrono::microseconds> time_left(Clock::time_point deadline) {
  // time_point::max marks an attempt with no deadline.
  if (deadline == Clock::time_point::max()) return std::nullopt;
  const auto now = Clock::now();
  if (now >= deadline) return std::chrono::microseconds(0);
  return std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
}

int poll_timeout(std::optional<std::chrono::microseconds> left) {
  if (!left) return -1;
  // Rounds up to whole milliseconds so a wait never ends early: 1500 µs becomes 2 ms. The result
  // is capped at 60 s, and with no deadline -1 lets poll wait indefinitely.
  const auto ms = (left->count() + 999) / 1000;
  return static_cast<int>(std::min<long long>(ms, 60'000));
}

// A connect that waits as long as it takes, but not past `deadline`: a listener whose queue is
// full leaves a connect waiting for minutes. The socket is blocking again afterwards.
bool connect_until(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking, so connect returns at once and poll can bound the wait.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  bool connected = ::connect(fd, addr, len) == 0;
  // An interrupted connect goes on in the background, so it is awaited the same way as one in
  // progress.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    pollfd p{fd, POLLOUT, 0};
    while (true) {
      const auto left = time_left(deadline);
      if (left && left->count() == 0) break;
      const int r = ::poll(&p, 1, poll_timeout(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      // No event yet: the next pass checks the time left again, and an unbounded wait simply polls
      // again.
      if (r == 0) continue;
      int err = 0;
      socklen_t err_len = sizeof err;
      // Being writable alone does not mean success; SO_ERROR holds the connect's actual result.
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
      break;
    }
  }
  // The original flags are restored so later send and recv block, bounded only by the receive
  // time-out.
  return connected && ::fcntl(fd, F_SETFL, flags) == 0;
}

// Sets the receive time-out; false when it cannot be set.
bool set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  // The time-out is split into seconds and microseconds: 800000 µs becomes 0 s and 800000 µs.
  timeval tv{static_cast<time_t>(timeout.count() / 1'000'000),
             static_cast<suseconds_t>(timeout.count() % 1'000'000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

std::string health_request(std::uint16_t port) {
  // "Connection: close" lets the server end the stream after its reply, which ends the read loop
  // with recv returning 0.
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
  // Reached only for a value outside the four named ones.
  return "Crashed";
}

bool health_attempt(std::string_view token, std::uint16_t port,
                    std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The numeric flags keep getaddrinfo from doing any name or service lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* addrs = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo("127.0.0.1", service.c_str(), &hints, &addrs) != 0) return false;
  int fd = -1;
  for (addrinfo* a = addrs; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Each address gets its own socket; the first that connects is kept, and the others are
    // closed.
    if (connect_until(fd, a->ai_addr, a->ai_addrlen, deadline)) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(addrs);
  if (fd < 0) return false;
  Socket socket(fd);

  (void)set_receive_timeout(fd, kReceiveTimeout);

  const std::string request = health_request(port);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero-byte send ends the attempt as not ready.
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }

  std::string collected;
  char buffer[kReceiveBuffer] = {};
  while (true) {
    // Every byte restarts the time-out: a reply dripped slowly would otherwise hold the
    // attempt, and the wait, far past its deadline. Near it, the time-out shrinks to fit.
    if (const auto left = time_left(deadline)) {
      if (left->count() == 0) break;
      if (*left < kReceiveTimeout) (void)set_receive_timeout(fd, *left);
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;  // closed, timed out, interrupted or failed
    collected.append(buffer, static_cast<std::size_t>(n));
    if (collected.size() >= kCollectionCap) break;
  }
  const bool ready = reply_shows_ready(collected, token);
  // The reply may hold the token.
  wipe(collected);
  // The stack buffer still holds the last chunk read, which may include the token.
  explicit_bzero(buffer, sizeof buffer);
  return ready;
}

bool reply_shows_ready(std::string_view reply, std::string_view token) {
  // For the token "ab12" the pattern is "launch":"ab12" with its quotes. The closing quote keeps a
  // longer value that merely starts with the token from matching.
  std::string pattern = "\"launch\":\"";
  pattern += token;
  pattern += '"';
  // Invalid bytes are replaced rather than rejected, so a reply with stray bytes can still show
  // ready.
  std::string text = util::utf8_lossy(reply);
  const bool ready = text.find(pattern) != std::string::npos;
  // The pattern holds the token, and so may the reply.
  wipe(pattern);
  wipe(text);
  return ready;
}

bool port_in_use(std::uint16_t port) {
  // Only IPv4 loopback is tried, the same address the health request uses.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  Socket socket(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connect that succeeds within 500 ms means something accepts connections on the port.
  return connect_until(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                       Clock::now() + std::chrono::milliseconds(500));
}

ServerStatus wait_until_ready(ServerProcessHandle& handle, std::string_view token,
                              const WaitOptions& options) {
  const auto sleep = [](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return true;
  };
  // This pause always returns true, so the optional is always filled.
  return *wait_until_ready(handle, token, options, sleep);
}

std::optional<ServerStatus> wait_until_ready(ServerProcessHandle& handle, std::string_view token,
                                             const WaitOptions& options, const PauseFn& pause) {
  // One deadline covers the whole wait, and it also bounds each attempt's connect and reads.
  const auto deadline = Clock::now() + options.deadline;
  ServerStatus status;
  while (true) {
    if (health_attempt(token, options.port, deadline)) return ServerStatus::Ready;
    // A failed poll counts as still running; only a collected status ends the wait here.
    if (auto polled = handle.poll(); polled && *polled) {
      util::eprintln("Embedded server exited during startup: " + exit_status_text(**polled));
      // If the server has ended while the port still answers, another program holds it, so the
      // result is PortInUse rather than Crashed.
      status = port_in_use(options.port) ? ServerStatus::PortInUse : ServerStatus::Crashed;
      break;
    }
    // Checked after the exit test, so a server that dies near the deadline is reported by its end,
    // not as TimedOut.
    if (Clock::now() >= deadline) {
      status = port_in_use(options.port) ? ServerStatus::PortInUse : ServerStatus::TimedOut;
      break;
    }
    // A false pause means the caller is ending: nothing is logged and no status is returned.
    if (!pause(options.pause)) return std::nullopt;
  }
  util::eprintln("Embedded server not ready on 127.0.0.1:" + std::to_string(options.port) + ": " +
                 std::string(status_name(status)) + ". Not loading it.");
  return status;
}

}  // namespace velkora::server
