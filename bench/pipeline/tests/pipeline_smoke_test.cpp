// A short run of the whole pipeline at a low rate: a sender process streams
// 1 KiB events over loopback UDP into the worker set, and every event must be in
// the chunk files, whole and once.
#include <gtest/gtest.h>

#include <vector>

#include "bench/pipeline/event_stream.hpp"
#include "bench/pipeline/load_point.hpp"

namespace pipeline_load {
namespace pipeline_smoke_test {

TEST(EventStream, EventsCheckAndDamageShows) {
  const Filler filler(1024);
  std::vector<std::uint8_t> event(1024);
  write_event(event.data(), 123456789, event.size(), filler);
  EXPECT_EQ(check_event(event, filler), 123456789u);
  for (std::size_t i = 0; i + kEventStopWord.size() < event.size(); ++i) {
    ASSERT_LT(event[i], 0xF0) << i;  // no stop word can start inside
  }
  auto flipped = event;
  flipped[500] ^= 0x01;
  EXPECT_FALSE(check_event(flipped, filler));
  const std::vector<std::uint8_t> cut(event.begin(), event.begin() + 512);
  EXPECT_FALSE(check_event(cut, filler));
}

TEST(PipelineSmoke, EveryEventStoredWholeAndOnce) {
  PointPlan plan;
  plan.event_size = 1024;
  // Low enough that the socket's receive buffer holds most of the stream: a
  // reader held up on a busy machine must not make the test fail.
  plan.bytes_per_second = 2e6;
  plan.seconds = 2;
  plan.sender = KESTROVA_PIPELINE_SENDER;
  const PointResult result = run_point(plan);
  ASSERT_TRUE(result.error.empty()) << result.error;
  const Verdict& v = result.verdict;
  EXPECT_TRUE(v.read_error.empty()) << v.read_error;
  EXPECT_GT(v.sent, 0u);
  EXPECT_EQ(v.corrupt, 0u);
  EXPECT_EQ(v.missing, 0u);
  EXPECT_EQ(v.duplicated, 0u);
  EXPECT_EQ(v.stored, v.sent);
}

}  // namespace pipeline_smoke_test
}  // namespace pipeline_load
