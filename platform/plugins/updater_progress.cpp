/*
 * Decides which byte counts of a download to report. It keeps the next whole-percent threshold
 * (next_step_) and the next deadline (next_time_); due reports when either is passed, and take
 * records the report and moves both forward. With no total, next_step_ stays at UINT64_MAX, so
 * only the interval applies.
 */
#include "platform/plugins/updater_progress.hpp"

namespace velkora::plugins::updater {

ProgressThrottle::ProgressThrottle(std::optional<std::uint64_t> total, Clock::time_point start,
                                   Clock::duration interval)
    : total_(total), interval_(interval), next_time_(start + interval) {
  advance(0);
}

std::uint64_t ProgressThrottle::step(unsigned percent) const {
  // ceil(percent * total / 100) without overflow for any 64-bit total.
  const std::uint64_t q = *total_ / 100, r = *total_ % 100;
  // With a total of 250, q is 2 and r is 50, so 1 percent gives 2 + 149/100 = 3, which is
  // ceil(2.5).
  return percent * q + (percent * r + 99) / 100;
}

void ProgressThrottle::advance(std::uint64_t downloaded) {
  if (!total_) return;
  while (next_percent_ <= 100 && step(next_percent_) <= downloaded) ++next_percent_;
  next_step_ = next_percent_ > 100 ? UINT64_MAX : step(next_percent_);
}

bool ProgressThrottle::take(std::uint64_t downloaded, Clock::time_point now) {
  advance(downloaded);
  reported_ = downloaded;
  any_ = true;
  next_time_ = now + interval_;
  return true;
}

bool ProgressThrottle::due(std::uint64_t downloaded, Clock::time_point now) {
  if (downloaded == reported_) return false;
  if (downloaded >= next_step_ || now >= next_time_) return take(downloaded, now);
  return false;
}

bool ProgressThrottle::last(std::uint64_t downloaded) {
  // If nothing has been reported yet, even a body of 0 bytes gets one report.
  if (any_ && downloaded == reported_) return false;
  return take(downloaded, Clock::now());
}

}  // namespace velkora::plugins::updater
