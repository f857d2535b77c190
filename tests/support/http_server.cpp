#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

namespace velkora::testing {

HttpServer::HttpServer(std::uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const int reuse = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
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
  acceptor_.join();
  for (auto& w : workers_) w.join();
  close(listen_fd_);
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::route(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  routes_[path] = {std::move(body), std::move(content_type)};
}

void HttpServer::route_paced(const std::string& path, std::string body, std::size_t piece,
                             std::chrono::milliseconds pause, bool declare_length) {
  std::lock_guard lock(mutex_);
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
  arrived_.wait_for(lock, timeout, [&] {
    for (const auto& r : requests_) {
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
    if (poll(&pfd, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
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
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string response;
  const auto line_end = head.find("\r\n");
  if (line_end != std::string::npos) {
    const std::string line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string target =
        sp1 == std::string::npos || sp2 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string path = target.substr(0, target.find('?'));
    std::string body, type = "text/html; charset=utf-8", status = "404 Not Found", extra;
    std::optional<Paced> paced;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(target);
      if (const auto p = paced_.find(path); p != paced_.end()) {
        paced = p->second;
      } else if (const auto it = routes_.find(path); it != routes_.end()) {
        body = it->second.first;
        type = it->second.second;
        status = "200 OK";
      } else if (const auto r = redirects_.find(path); r != redirects_.end()) {
        status = std::to_string(r->second.first) + " Redirect";
        extra = "Location: " + r->second.second + "\r\n";
      }
    }
    arrived_.notify_all();
    if (paced) return serve_paced(fd, *paced);
    response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nCache-Control: no-store\r\n" +
               extra + "Connection: close\r\n\r\n" + body;
  }
  send_all(fd, response);
  finish(fd);
}

void HttpServer::serve_paced(int fd, const Paced& paced) {
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n";
  head += paced.declare_length ? "Content-Length: " + std::to_string(paced.body.size()) + "\r\n"
                               : std::string("Transfer-Encoding: chunked\r\n");
  bool open = send_all(fd, head + "Connection: close\r\n\r\n");
  for (std::size_t at = 0; open && at < paced.body.size(); at += paced.piece) {
    std::string piece = paced.body.substr(at, paced.piece);
    if (!paced.declare_length) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece = size + piece + "\r\n";
    }
    open = send_all(fd, piece);
    if (open) std::this_thread::sleep_for(paced.pause);
  }
  if (open && !paced.declare_length) send_all(fd, "0\r\n\r\n");
  finish(fd);
}

bool HttpServer::send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void HttpServer::finish(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  close(fd);
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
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
