// The events channel as the storage writers take it: one writer after the
// other, each its own stretch of the stream. Choosing an output cuts the
// stream after the events queued at that moment: those before the cut are the
// stretch of the writer whose output it was, those after it the next writer's.
// The cut and every take hold one lock, so a writer never takes an event queued
// after its cut, however late it wakes up, and the next writer, which begins
// once the one before it has ended, finds its own events at the front of the
// queue. Events between two stretches came while no output was chosen: the
// next writer drops them and counts them.
//
//   auto stream = std::make_shared<EventStream>(events_rx);
//   const StreamPosition start = stream->cut(*previous_stop);    // where the next stretch begins
//   ... the next writer, once the previous one has ended:
//   const Dropped unchosen = stream->drop_until(start);
//   stream->take(batches, *stop);     // what is queued of its own stretch
//   stream->wait(limit, stop->token());
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/result.hpp"
#include "runtime/channel.hpp"
#include "workers/storager/writer_stop.hpp"
#include "workers/util/event_batch.hpp"

namespace kestrova_srv::workers::storager {

// Events that were dropped, and their bytes.
struct Dropped {
  std::size_t events = 0;
  std::size_t bytes = 0;
};

class EventStream {
 public:
  explicit EventStream(runtime::Receiver<EventBatch> events) : events_(std::move(events)) {}
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The position after the events queued now.
  StreamPosition now() const;
  // Ends the stretch of `stop`'s writer after the events queued now (unless a
  // cut ended it before) and requests its stop, by `drain_until`; where the
  // stretch ends.
  StreamPosition cut(WriterStop& stop,
                     WriterStop::Clock::time_point drain_until = WriterStop::Clock::time_point::max());
  // Moves to the back of `out` the events queued of the stretch that ends at
  // `stop`'s end, at once; how many batches.
  std::size_t take(std::deque<EventBatch>& out, const WriterStop& stop);
  // Takes the queued events before `position` and drops them.
  Dropped drop_until(StreamPosition position);
  // What the queued batches cost in memory now, the other stretches' with them.
  std::size_t queued_bytes() const { return events_.stats().queued_bytes; }
  // Waits until a batch is queued (success), the channel is empty and every
  // sender gone (Closed), `stop` is requested (Cancelled) or `limit` has passed
  // (Timeout); without a limit only the first three end it.
  common::Status<runtime::RecvError> wait(std::optional<std::chrono::steady_clock::duration> limit,
                                          const std::stop_token& stop) const {
    return events_.wait_until_queued(limit, stop);
  }

 private:
  std::size_t take_before(std::deque<EventBatch>& out, StreamPosition end);

  runtime::Receiver<EventBatch> events_;
  mutable std::mutex mutex_;
  StreamPosition taken_ = 0;  // guarded by mutex_: the position of the first batch queued
};

}  // namespace kestrova_srv::workers::storager
