#include "logging/line_rate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace logging {
namespace line_rate_test {

using namespace std::chrono;
using Clock = LineRate::Clock;

const Clock::time_point kStart{seconds(1000)};

// At `at` (after kStart) a line is asked for; whether it may be written.
struct Ask {
  milliseconds at;
  bool allowed;
};

TEST(LineRate, AllowsSoManyLinesInEachWindowOpenedByALine) {
  struct Case {
    std::string name;
    std::uint32_t lines;
    std::vector<Ask> asks;
  };
  const std::vector<Case> cases = {
      {"a burst: the first lines only", 3, {{0ms, true}, {1ms, true}, {2ms, true}, {3ms, false}, {999ms, false}}},
      {"the window ends a second after its first line",
       2,
       {{100ms, true}, {900ms, true}, {1099ms, false}, {1100ms, true}, {1200ms, true}, {1300ms, false}}},
      {"a quiet spell: the next line opens a window of its own",
       1,
       {{0ms, true}, {500ms, false}, {5000ms, true}, {5999ms, false}, {6000ms, true}}},
      {"none allowed at all", 0, {{0ms, false}, {2000ms, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineRate rate(c.lines, seconds(1));
    for (const Ask& ask : c.asks) EXPECT_EQ(rate.allow(kStart + ask.at), ask.allowed) << ask.at.count() << " ms";
  }
}

TEST(LineRate, OpensWhenTheWindowOfASpentRateEnds) {
  LineRate rate(2, seconds(1));
  EXPECT_EQ(rate.open_at(kStart), kStart);
  ASSERT_TRUE(rate.allow(kStart + 100ms));
  EXPECT_EQ(rate.open_at(kStart + 200ms), kStart + 200ms);  // one more may come
  ASSERT_TRUE(rate.allow(kStart + 300ms));
  EXPECT_EQ(rate.open_at(kStart + 400ms), kStart + 1100ms);
  EXPECT_EQ(rate.open_at(kStart + 1100ms), kStart + 1100ms);
}

// A line that must be written (the last one, at an end) is counted against
// the window it falls in.
TEST(LineRate, SpentLinesCountAgainstTheirWindow) {
  LineRate rate(1, seconds(1));
  rate.spend(kStart);
  EXPECT_FALSE(rate.allow(kStart + 10ms));
  EXPECT_EQ(rate.open_at(kStart + 10ms), kStart + 1s);
  rate.spend(kStart + 20ms);
  EXPECT_TRUE(rate.allow(kStart + 1s));
}

}  // namespace line_rate_test
}  // namespace logging
