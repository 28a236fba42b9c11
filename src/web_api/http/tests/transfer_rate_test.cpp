#include "web_api/http/transfer_rate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova_srv::web_api::http::detail {
namespace transfer_rate_test {

constexpr std::uint64_t kLeast = 1000;

// Whether a client fell short over one window, from what the socket told at
// its start and at its end.
TEST(TransferRate, WhatTheClientMovedCountsNotWhatTheServerManaged) {
  struct Case {
    std::string name;
    bool reply;
    TransferPoint from, to;
    bool short_of_least;
  };
  const std::vector<Case> cases = {
      {"a body read at the least rate", false, {0, 0, 0}, {1000, 0, 0}, false},
      {"a body that trickles", false, {0, 0, 0}, {999, 0, 0}, true},
      {"a body whose bytes wait while its handler works", false, {0, 0, 0}, {200, 800, 0}, false},
      {"a body read whole before the window, waiting for nothing", false, {5000, 0, 0}, {5000, 0, 0}, true},
      {"a reply the client takes as it is written", true, {0, 0, 0}, {1000, 0, 0}, false},
      {"a reply drained from the system's buffers, nothing written",
       true,
       {4 << 20, 3 << 20, 0},
       {4 << 20, (3 << 20) - 1000, 0},
       false},
      {"a reply that fills the buffers of a client that does not read",
       true,
       {0, 0, 0},
       {1 << 20, (1 << 20) - 10, 0},
       true},
      {"a reply whose client stopped with the buffers full", true, {4 << 20, 3 << 20, 0}, {4 << 20, 3 << 20, 0}, true},
      {"a reply whose server had less to offer, all of it taken", true, {0, 0, 0}, {600, 0, 0}, false},
      {"a reply whose server offered less than the least, none taken", true, {0, 300, 0}, {600, 900, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fell_short(c.reply, c.from, c.to, kLeast), c.short_of_least);
  }
}

// 1 tick is 1 ns in these windows; the patience is 10 windows of 100.
constexpr std::int64_t kPatience = 1000;

TEST(TransferRate, FirstWindowOfATransferOnlyBegins) {
  RateWindow window;
  EXPECT_FALSE(window.next(1, false, {0, 0, 0}, 0, kLeast, kPatience));
  EXPECT_TRUE(window.next(1, false, {10, 0, 0}, 100, kLeast, kPatience));
  // The next transfer begins afresh, whatever its bytes so far.
  EXPECT_FALSE(window.next(3, false, {10, 0, 0}, 200, kLeast, kPatience));
  EXPECT_FALSE(window.next(3, false, {2000, 0, 0}, 300, kLeast, kPatience));
}

// Segments lost on the way stall a transfer while they are sent again, on a
// timer that backs off: that excuses it from the time it last kept up until
// the patience runs out, and only while losses came after it kept up.
TEST(TransferRate, LossesExcuseAStallForAsLongAsThePatience) {
  RateWindow window;
  EXPECT_FALSE(window.next(1, false, {0, 0, 0}, 0, kLeast, kPatience));
  EXPECT_FALSE(window.next(1, false, {5000, 0, 3}, 100, kLeast, kPatience));  // kept up, losses and all
  EXPECT_TRUE(window.next(1, false, {5000, 0, 3}, 200, kLeast, kPatience));   // none since: it stalled on its own

  RateWindow lossy;
  EXPECT_FALSE(lossy.next(1, true, {0, 0, 0}, 0, kLeast, kPatience));
  EXPECT_FALSE(lossy.next(1, true, {5000, 0, 0}, 100, kLeast, kPatience));
  // Two segments sent again, then nothing taken: the client waits on the
  // server's timer until the patience runs out, counted from when it kept up.
  for (std::int64_t at = 200; at < 100 + kPatience; at += 100) {
    SCOPED_TRACE(at);
    EXPECT_FALSE(lossy.next(1, true, {9000, 4000, 2}, at, kLeast, kPatience));
  }
  EXPECT_TRUE(lossy.next(1, true, {9000, 4000, 2}, 100 + kPatience, kLeast, kPatience));
}

}  // namespace transfer_rate_test
}  // namespace kestrova_srv::web_api::http::detail
