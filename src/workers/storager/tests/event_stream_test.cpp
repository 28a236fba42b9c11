#include "workers/storager/event_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace kestrova_srv::workers::storager {
namespace event_stream_test {

// A batch of `events` events of `bytes` bytes each, all holding `tag`.
EventBatch batch(std::size_t events, std::size_t bytes, std::uint8_t tag) {
  EventBatch made;
  const std::vector<std::uint8_t> event(bytes, tag);
  for (std::size_t i = 0; i < events; ++i) made.add(event);
  return made;
}

std::vector<std::uint8_t> tags(const std::deque<EventBatch>& batches) {
  std::vector<std::uint8_t> found;
  for (const EventBatch& each : batches) found.push_back(each[0][0]);
  return found;
}

// A cut gives the writer the batches queued at that moment and none sent
// later, however late it takes them; what lies between two stretches (no
// output) is dropped and counted; the next stretch begins where its choice cut.
TEST(EventStreamTest, EachWriterTakesItsOwnStretchOnly) {
  auto [tx, rx] = runtime::Channel<EventBatch>::make();
  EventStream stream(rx);
  WriterStop first;
  tx.send(batch(2, 5, 1));
  tx.send(batch(1, 5, 2));
  EXPECT_EQ(stream.now(), 2u);
  std::deque<EventBatch> taken;
  EXPECT_EQ(stream.take(taken, first), 2u);  // no cut yet: whatever is queued

  tx.send(batch(1, 5, 3));
  EXPECT_EQ(stream.cut(first), 3u);
  EXPECT_TRUE(first.load());
  tx.send(batch(3, 7, 4));  // after the cut: no output
  taken.clear();
  EXPECT_EQ(stream.take(taken, first), 1u);
  EXPECT_EQ(tags(taken), std::vector<std::uint8_t>{3});
  EXPECT_EQ(stream.take(taken, first), 0u);
  EXPECT_EQ(stream.cut(first), 3u);  // the first cut stands

  tx.send(batch(2, 10, 5));
  const StreamPosition start = stream.now();
  EXPECT_EQ(start, 5u);
  tx.send(batch(1, 5, 6));  // after the next choice
  const Dropped dropped = stream.drop_until(start);
  EXPECT_EQ(dropped.events, 5u);
  EXPECT_EQ(dropped.bytes, 3 * 7 + 2 * 10u);
  EXPECT_EQ(stream.drop_until(start).events, 0u);

  WriterStop second;
  taken.clear();
  EXPECT_EQ(stream.take(taken, second), 1u);
  EXPECT_EQ(tags(taken), std::vector<std::uint8_t>{6});
  EXPECT_TRUE(rx.empty());
}

}  // namespace event_stream_test
}  // namespace kestrova_srv::workers::storager
