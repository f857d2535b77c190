#pragma once
// Another program holding a loopback port. With a reply it accepts each connection, notes the
// request's first line and answers with the reply; without one it never accepts, so
// connections succeed (the kernel's backlog takes them) and never get an answer.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkora::testing {

class ForeignListener {
 public:
  ForeignListener(std::uint16_t port, std::string reply);  // throws when the port is taken
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  std::vector<std::string> request_lines() const;

 private:
  void serve();
  int fd_ = -1;
  std::string reply_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> request_lines_;
  std::thread thread_;
};

}  // namespace velkora::testing
