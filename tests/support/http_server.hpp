#pragma once
// A small HTTP server on 127.0.0.1 with an ephemeral port for tests: serves fixed bodies by
// path and records every request target it sees. Over https it presents a certificate of the
// process's test CA (tests/support/test_ca.hpp), which the test must have trusted first.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace velkora::testing {

enum class Scheme { Http, Https };

class HttpServer {
 public:
  // On `port` of 127.0.0.1, or on one the kernel picks when 0; throws when it cannot listen.
  explicit HttpServer(std::uint16_t port = 0, Scheme scheme = Scheme::Http);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(const std::string& path) const;
  // Serves `body` with `content_type` for GET `path` (the target without its query). Other
  // paths answer 404 with an empty page.
  void route(const std::string& path, std::string body,
             std::string content_type = "text/html; charset=utf-8");
  // Serves `body` for GET `path` in pieces of `piece` bytes with `pause` after each, as a slow
  // link would; without a declared length (chunked) when `declare_length` is false.
  void route_paced(const std::string& path, std::string body, std::size_t piece,
                   std::chrono::milliseconds pause, bool declare_length = true);
  // Answers GET `path` with a redirect (`status`, e.g. 302) to `location`.
  void redirect(const std::string& path, std::string location, int status = 302);
  // Request targets (path and query) in the order they arrived.
  std::vector<std::string> requests() const;
  // Waits until a request target starting with `prefix` has arrived; gives it, or an empty
  // text when `timeout` passed first.
  std::string wait_for_request(const std::string& prefix, std::chrono::milliseconds timeout) const;

 private:
  struct Paced {
    std::string body;
    std::size_t piece;
    std::chrono::milliseconds pause;
    bool declare_length;
  };
  // One accepted connection; `tls` is null over plain http.
  struct Connection {
    int fd;
    SSL* tls;
  };
  void accept_loop();
  void serve(int fd);
  void serve_paced(Connection c, const Paced& paced);
  static bool send_all(Connection c, const std::string& data);
  void finish(Connection c);  // closes a connection once served

  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::map<std::string, std::pair<int, std::string>> redirects_;
  std::map<std::string, Paced> paced_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::thread acceptor_;
};

// A request target's %XX escapes decoded, for reading what a page reported in its query.
std::string percent_decode(const std::string& text);

}  // namespace velkora::testing
