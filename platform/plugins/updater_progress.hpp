#pragma once
// When a download's progress is worth telling the page. Every whole percent of a known total is
// reported, so a progress bar passes through each step even on a link that outruns the
// interval; between steps, at most one report per interval.
#include <chrono>
#include <cstdint>
#include <optional>

namespace velkora::plugins::updater {

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(100);

  explicit ProgressThrottle(std::optional<std::uint64_t> total, Clock::time_point start = Clock::now(),
                            Clock::duration interval = kInterval);

  // `downloaded` never decreases between calls. True when it should be reported now; it then
  // counts as reported. Nothing received yet is not worth a report.
  bool due(std::uint64_t downloaded, Clock::time_point now);
  // The same, reading the clock only when no percent step is due: it runs for every block
  // received, so costs a comparison and a clock read.
  bool due(std::uint64_t downloaded) {
    if (downloaded == reported_) return false;
    if (downloaded >= next_step_) return take(downloaded, Clock::now());
    return due(downloaded, Clock::now());
  }
  // At the end of the body: true when `downloaded` has not been reported, so that the last
  // report names the final size.
  bool last(std::uint64_t downloaded);

 private:
  bool take(std::uint64_t downloaded, Clock::time_point now);
  void advance(std::uint64_t downloaded);
  // The least byte count that reaches `percent` of the total.
  std::uint64_t step(unsigned percent) const;

  std::optional<std::uint64_t> total_;
  Clock::duration interval_;
  Clock::time_point next_time_;
  unsigned next_percent_ = 1;
  std::uint64_t next_step_ = UINT64_MAX;
  std::uint64_t reported_ = 0;
  bool any_ = false;
};

}  // namespace velkora::plugins::updater
