#pragma once
// Bounded https fetches for the updater, checked against the system's certificate authorities;
// redirects are followed by hand so that every hop passes the same rule.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::plugins::updater {

struct FetchLimits {
  std::uint64_t max_bytes = 1 << 20;  // of any one response body
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{60};
  std::chrono::seconds stall_timeout{30};  // with no byte received
  int max_redirects = 5;
};

// The URL in the form it will be requested, or why it may not be fetched: it must parse and be
// https with a host.
std::expected<std::string, std::string> fetchable_url(std::string_view url);

// Hears how a body is coming along, on the fetching thread, which waits for it: keep it short.
class FetchObserver {
 public:
  virtual ~FetchObserver() = default;
  // The final response's headers are in (not a redirect's): its declared length, if any.
  virtual void started(std::optional<std::uint64_t> total) = 0;
  // After each block of the body: the bytes written so far.
  virtual void received(std::uint64_t written) = 0;
  // The whole body is written.
  virtual void complete(std::uint64_t written) = 0;
};

std::expected<std::string, std::string> fetch_to_memory(std::string_view url, const FetchLimits& limits);
// Writes the body to `file` (created or truncated, mode 0600); on failure the file may hold
// part of a body and is the caller's to remove.
std::expected<void, std::string> fetch_to_file(std::string_view url, const std::filesystem::path& file,
                                               const FetchLimits& limits, FetchObserver* observer = nullptr);

}  // namespace velkora::plugins::updater
