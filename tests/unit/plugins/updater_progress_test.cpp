// The throttle of download progress reports, fed byte counts at chosen instants: every whole
// percent of a known total is reported, other reports keep the interval, counts never repeat.
#include "platform/plugins/updater_progress.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velkora::plugins::updater {
namespace {

using Clock = ProgressThrottle::Clock;
using std::chrono::milliseconds;
__extension__ using Wide = unsigned __int128;

struct Arrival {
  std::uint64_t downloaded;
  milliseconds at;  // since the headers came in
};

struct Feed {
  std::string name;
  std::optional<std::uint64_t> total;
  std::vector<Arrival> arrivals;
};

void PrintTo(const Feed& feed, std::ostream* out) {
  *out << feed.name;
}

// `count` blocks of `block` bytes (the last one cut at `total`), one every `every`.
Feed blocks(std::string name, std::optional<std::uint64_t> total, std::uint64_t block, std::uint64_t count,
            milliseconds every) {
  Feed feed{std::move(name), total, {}};
  for (std::uint64_t i = 1; i <= count; ++i) {
    std::uint64_t downloaded = i * block;
    if (total && downloaded > *total) downloaded = *total;
    feed.arrivals.push_back({downloaded, every * static_cast<int>(i)});
  }
  return feed;
}

// The whole percent of the total that `downloaded` reaches, computed without overflow.
unsigned percent(std::uint64_t downloaded, std::uint64_t total) {
  return static_cast<unsigned>(Wide{downloaded} * 100 / total);
}

// Indices of the arrivals reported.
std::vector<std::size_t> run(const Feed& feed) {
  const auto start = Clock::time_point{};
  ProgressThrottle throttle(feed.total, start);
  std::vector<std::size_t> reported;
  for (std::size_t i = 0; i < feed.arrivals.size(); ++i)
    if (throttle.due(feed.arrivals[i].downloaded, start + feed.arrivals[i].at)) reported.push_back(i);
  return reported;
}

const std::vector<Feed> kFeeds = {
    // Faster than the interval: only percent steps can be reported, and each is.
    blocks("AllAtOnce", 1'000'000, 1000, 1000, milliseconds(0)),
    blocks("UnevenTotal", 999'999, 7'777, 129, milliseconds(0)),
    blocks("SmallerThanAHundredBytes", 37, 1, 37, milliseconds(0)),
    blocks("ByteByByte", 1001, 1, 1001, milliseconds(0)),
    blocks("BlocksOfSeveralPercent", 100'000, 25'000, 4, milliseconds(0)),
    blocks("HugeTotal", std::uint64_t{1} << 63 | 12345, (std::uint64_t{1} << 63) / 1000, 1001,
           milliseconds(1)),
    // Slower than the interval between percent steps: timed reports in between.
    blocks("SlowLink", 25'000'000, 1000, 25'000, milliseconds(1)),
    blocks("NoTotal", std::nullopt, 1000, 2000, milliseconds(1)),
    blocks("EmptyTotal", 0, 0, 5, milliseconds(300)),
};

class Throttle : public ::testing::TestWithParam<Feed> {};

TEST_P(Throttle, ReportsEveryPercentStepAndOtherwiseKeepsTheInterval) {
  const Feed& feed = GetParam();
  const auto reported = run(feed);
  std::optional<std::size_t> previous;
  for (const std::size_t i : reported) {
    const Arrival& now = feed.arrivals[i];
    EXPECT_GT(now.downloaded, 0u) << "arrival " << i;
    if (previous) {
      const Arrival& before = feed.arrivals[*previous];
      EXPECT_GT(now.downloaded, before.downloaded) << "arrival " << i << " repeats a count";
      const bool step =
          feed.total && percent(now.downloaded, *feed.total) > percent(before.downloaded, *feed.total);
      if (!step) {
        EXPECT_GE(now.at - before.at, milliseconds(100)) << "arrival " << i << " too soon";
      }
    } else if (!(feed.total && percent(now.downloaded, *feed.total) > 0)) {
      EXPECT_GE(now.at, milliseconds(100)) << "first report too soon";
    }
    previous = i;
  }
  if (!feed.total || *feed.total == 0) return;
  // The first arrival that reaches each whole percent is reported.
  std::size_t next = 0;
  for (unsigned k = 1; k <= 100; ++k) {
    while (next < feed.arrivals.size() && percent(feed.arrivals[next].downloaded, *feed.total) < k) ++next;
    if (next == feed.arrivals.size()) break;
    EXPECT_NE(std::find(reported.begin(), reported.end(), next), reported.end())
        << k << "% first reached at arrival " << next << " is not reported";
  }
}

INSTANTIATE_TEST_SUITE_P(Feeds, Throttle, ::testing::ValuesIn(kFeeds),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(ThrottleCounts, AFastLinkGivesOneReportPerPercentAndASlowOneTenASecond) {
  struct Case {
    Feed feed;
    std::size_t reports;
  };
  const std::vector<Case> cases = {
      {blocks("AllAtOnce", 1'000'000, 1000, 1000, milliseconds(0)), 100},          // every 10'000 bytes
      {blocks("BlocksOfSeveralPercent", 100'000, 25'000, 4, milliseconds(0)), 4},  // one per block
      {blocks("TwoSecondsNoTotal", std::nullopt, 1, 2000, milliseconds(1)), 20},   // at 100, 200, ... ms
      {blocks("Stalled", std::nullopt, 0, 50, milliseconds(50)), 0},               // nothing received
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.feed).size(), c.reports) << c.feed.name;
}

TEST(ThrottleCounts, TheLastCountIsReportedOnce) {
  const auto start = Clock::time_point{};
  ProgressThrottle reported_already(std::uint64_t{1000}, start);
  EXPECT_TRUE(reported_already.due(1000, start));
  EXPECT_FALSE(reported_already.last(1000));

  ProgressThrottle held_back(std::nullopt, start);
  EXPECT_TRUE(held_back.due(10, start + milliseconds(100)));
  EXPECT_FALSE(held_back.due(20, start + milliseconds(150)));
  EXPECT_TRUE(held_back.last(20));
  EXPECT_FALSE(held_back.last(20));

  // An empty body still ends with a report of its size.
  ProgressThrottle empty(std::uint64_t{0}, start);
  EXPECT_FALSE(empty.due(0, start + milliseconds(500)));
  EXPECT_TRUE(empty.last(0));
  EXPECT_FALSE(empty.last(0));
}

}  // namespace
}  // namespace velkora::plugins::updater
