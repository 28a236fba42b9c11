/*
 * Gives each queued batch an absolute position: taken_ counts the batches ever taken, so a
 * position is taken_ plus the queue depth. Every read or change of taken_ holds mutex_, so cut,
 * take and drop_until agree on one count. drop_until sums its dropped batches after releasing the
 * lock.
 */
#include "workers/storager/event_stream.hpp"

#include <algorithm>
#include <limits>

namespace kestrova_srv::workers::storager {

StreamPosition EventStream::now() const {
  std::lock_guard lock(mutex_);
  return taken_ + events_.stats().depth;
}

StreamPosition EventStream::cut(WriterStop& stop, WriterStop::Clock::time_point drain_until) {
  std::lock_guard lock(mutex_);
  stop.end_at(taken_ + events_.stats().depth);
  // Under the lock: a writer that finds its stretch taken whole also finds its stop requested.
  stop.request(drain_until);
  return stop.end();
}

std::size_t EventStream::take(std::deque<EventBatch>& out, const WriterStop& stop) {
  std::lock_guard lock(mutex_);
  return take_before(out, stop.end());
}

Dropped EventStream::drop_until(StreamPosition position) {
  std::deque<EventBatch> dropped;
  {
    std::lock_guard lock(mutex_);
    take_before(dropped, position);
  }
  Dropped count;
  for (const EventBatch& batch : dropped) {
    count.events += batch.size();
    count.bytes += batch.byte_size();
  }
  return count;
}

std::size_t EventStream::take_before(std::deque<EventBatch>& out, StreamPosition end) {
  // The gap is clamped to size_t. For example, with taken_ at 10 and end at 15, at most 5 batches
  // are drained, fewer if fewer are queued, and taken_ grows by the count drain_up_to returns.
  if (end <= taken_) return 0;
  const std::size_t taken = events_.drain_up_to(
      out, static_cast<std::size_t>(std::min<StreamPosition>(end - taken_, std::numeric_limits<std::size_t>::max())));
  taken_ += taken;
  return taken;
}

}  // namespace kestrova_srv::workers::storager
