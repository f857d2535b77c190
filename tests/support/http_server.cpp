/*
 * Serves test pages on loopback, over TLS with the test CA's server certificate when asked. The
 * constructor binds, reads back the port the kernel chose and starts an acceptor thread. Each
 * accepted socket gets its own worker running serve, which reads one request head, records its
 * target, looks it up in the tables and answers once before closing. The tables, the request log
 * and the list of open sockets share one mutex. The destructor sets stopping_ and shuts those
 * sockets down before joining every thread.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "tests/support/test_ca.hpp"

namespace velkora::testing {
namespace {

// Throws when the test CA's chain or key cannot be loaded, freeing the context first.
SSL_CTX* make_tls_context() {
  const TestCa& ca = trusted_test_ca();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("cannot make a TLS context");
  if (SSL_CTX_use_certificate_chain_file(ctx, ca.server_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot load the test server certificate");
  }
  return ctx;
}

}  // namespace

HttpServer::HttpServer(std::uint16_t port, Scheme scheme) {
  if (scheme == Scheme::Https) tls_ = make_tls_context();
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    SSL_CTX_free(tls_);
    throw std::runtime_error("socket failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int reuse = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t len = sizeof addr;
  // getsockname reads back the bound address, so with port 0, port_ becomes the port the kernel
  // picked.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    SSL_CTX_free(tls_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes workers blocked on idle keep-alive or preconnected sockets.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  // The acceptor sees stopping_ within one 50 ms poll; workers end once reads on their shut-down
  // sockets fail.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  close(listen_fd_);
  SSL_CTX_free(tls_);
}

std::string HttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::route(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  routes_[path] = {std::move(body), std::move(content_type)};
}

void HttpServer::route_paced(const std::string& path, std::string body, std::size_t piece,
                             std::chrono::milliseconds pause, bool declare_length) {
  std::lock_guard lock(mutex_);
  // A piece of 0 is raised to 1 so the serving loop always advances.
  paced_[path] = {std::move(body), std::max<std::size_t>(piece, 1), pause, declare_length};
}

void HttpServer::redirect(const std::string& path, std::string location, int status) {
  std::lock_guard lock(mutex_);
  redirects_[path] = {status, std::move(location)};
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string HttpServer::wait_for_request(const std::string& prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::string found;
  // The predicate rescans every request at each wake-up, and the first match in arrival order
  // wins.
  arrived_.wait_for(lock, timeout, [&] {
    for (const auto& r : requests_) {
      // rfind at position 0 tests for a prefix: with "/a", "/a?x=1" matches and "/ba" does not.
      if (r.rfind(prefix, 0) == 0) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

void HttpServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long the loop takes to notice stopping_; a timeout or error just
    // retries.
    if (poll(&pfd, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Checked again under the lock, so no worker starts once the destructor has begun shutting
    // sockets down.
    if (stopping_) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// One request per connection (Connection: close); enough for a web view loading test pages.
void HttpServer::serve(int fd) {
  // A client that hangs up mid-answer makes the TLS library's write raise SIGPIPE, on this
  // thread: blocked here, it leaves an EPIPE instead of ending the test.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  timeval tv{5, 0};
  // Receives give up after 5 seconds, so a client that never sends a full head cannot hold a
  // worker forever.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Connection c{fd, nullptr};
  if (tls_) {
    c.tls = SSL_new(tls_);
    // finish frees the TLS object and closes the socket even after a failed handshake.
    if (!c.tls || SSL_set_fd(c.tls, fd) != 1 || SSL_accept(c.tls) != 1) return finish(c);
  }
  std::string head;
  char buf[4096];
  // Reads until the blank line ending the head, or past 64 KiB; any body after it is ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = c.tls ? SSL_read(c.tls, buf, sizeof buf) : recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string response;
  const auto line_end = head.find("\r\n");
  if (line_end != std::string::npos) {
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    // For "GET /p?q=1 HTTP/1.1" the target is "/p?q=1" and the path "/p"; a line without two
    // spaces gives an empty target.
    const std::string target =
        sp1 == std::string::npos || sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    std::string body, type = "text/html; charset=utf-8", status = "404 Not Found", extra;
    std::optional<Paced> paced;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(target);
      // Paced routes win over plain ones, and plain ones over redirects; an unmatched path keeps
      // the 404 with an empty body.
      if (const auto p = paced_.find(path); p != paced_.end()) {
        paced = p->second;
      } else if (const auto it = routes_.find(path); it != routes_.end()) {
        body = it->second.first;
        type = it->second.second;
        status = "200 OK";
      } else if (const auto r = redirects_.find(path); r != redirects_.end()) {
        // Only the number comes from the table; the reason phrase is always "Redirect".
        status = std::to_string(r->second.first) + " Redirect";
        extra = "Location: " + r->second.second + "\r\n";
      }
    }
    // Notified before answering, so a waiter sees the target even if the answer never completes.
    arrived_.notify_all();
    if (paced) return serve_paced(c, *paced);
    response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" +
               extra + "Connection: close\r\n\r\n" + body;
  }
  // With no CRLF in the head, response stays empty and the connection closes without an answer.
  send_all(c, response);
  finish(c);
}

void HttpServer::serve_paced(Connection c, const Paced& paced) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n";
  head += paced.declare_length ? "Content-Length: " + std::to_string(paced.body.size()) + "\r\n"
                               : std::string("Transfer-Encoding: chunked\r\n");
  // open turns false at the first failed send; after that no piece, pause or final chunk is sent.
  bool open = send_all(c, head + "Connection: close\r\n\r\n");
  for (std::size_t at = 0; open && at < paced.body.size(); at += paced.piece) {
    std::string piece = paced.body.substr(at, paced.piece);
    if (!paced.declare_length) {
      char size[32];
      // Each chunk starts with its size in hex: a 4096-byte piece is prefixed by "1000\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece = size + piece + "\r\n";
    }
    open = send_all(c, piece);
    if (open) std::this_thread::sleep_for(paced.pause);
  }
  if (open && !paced.declare_length) send_all(c, "0\r\n\r\n");
  finish(c);
}

bool HttpServer::send_all(Connection c, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // Each write is capped at 2^30 bytes so its length fits the int that SSL_write takes.
    const std::size_t left = std::min<std::size_t>(data.size() - sent, 1 << 30);
    const ssize_t n = c.tls ? SSL_write(c.tls, data.data() + sent, static_cast<int>(left))
                            : send(c.fd, data.data() + sent, left, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void HttpServer::finish(Connection c) {
  if (c.tls) {
    // A close notice is sent only after a completed handshake.
    if (SSL_is_init_finished(c.tls)) SSL_shutdown(c.tls);
    SSL_free(c.tls);
  }
  std::lock_guard lock(mutex_);
  // The socket leaves open_fds_ under the lock before it closes, so the destructor never shuts
  // down a number already closed.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), c.fd), open_fds_.end());
  close(c.fd);
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A % needs two characters after it: "a%20b" becomes "a b", while a trailing "%4" stays as it
    // is.
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace velkora::testing
