// A writer's stop, and what the storage worker and the next writer see of the
// writer: where its stretch of the events stream ends and how far it has got.
//
//   auto stop = std::make_shared<WriterStop>();
//   stream.cut(*stop);            // its stretch ends after what is queued now; it drains that and ends
//   stop->request(deadline);      // ... by `deadline`, what is left then is dropped and counted
//
// The writer reports what it takes and what it has settled (stored, which is
// in a chunk's index, or dropped and counted): the writer after it tells a
// writer that stores nothing more from one that is merely slow, and a stop
// that the writer outlasts gives it up, counting what it holds; the writer
// then stores none of that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stop_token>

namespace kestrova_srv::workers::storager {

// A position in the events stream: the batches taken from the channel before it.
using StreamPosition = std::uint64_t;
// The end of a stretch that no cut has ended: the writer takes whatever comes.
inline constexpr StreamPosition kOpenEnd = std::numeric_limits<StreamPosition>::max();

// Requested by the storage worker, never taken back; read by one writer.
// Requesting it also wakes the writer's wait for events, so that a writer
// asleep on an idle channel drains and ends at once. It reads and writes like
// the atomic flag that the storage worker keeps per writer.
class WriterStop {
 public:
  using Clock = std::chrono::steady_clock;

  // Asks the writer to store the rest of its stretch (without a cut: what is
  // queued when it sees this) by `drain_until` (what is left then is dropped
  // and counted) and to end. A later request can only bring the time limit forward.
  void request(Clock::time_point drain_until = Clock::time_point::max()) {
    const Clock::rep until = drain_until.time_since_epoch().count();
    Clock::rep now = until_.load(std::memory_order_relaxed);
    while (until < now && !until_.compare_exchange_weak(now, until, std::memory_order_release)) {
    }
    source_.request_stop();
  }
  // true: a request without a time limit.
  void store(bool stop, std::memory_order = std::memory_order_seq_cst) {
    if (stop) request();
  }
  bool load(std::memory_order = std::memory_order_seq_cst) const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }
  // The time limit of the drain; the end of time while none was set.
  Clock::time_point drain_until() const {
    return Clock::time_point(Clock::duration(until_.load(std::memory_order_acquire)));
  }

  // Where the writer's stretch of the stream ends: kOpenEnd until a cut ends
  // it. Set once (the first cut stands) and read under the stream's lock.
  StreamPosition end() const { return end_.load(std::memory_order_relaxed); }
  void end_at(StreamPosition position) {
    StreamPosition open = kOpenEnd;
    end_.compare_exchange_strong(open, position, std::memory_order_relaxed);
  }

  // The writer's side: it has begun to take events; it took `events` more
  // (false: the storage worker had given it up already, so nobody counted
  // them); it settled `events` of them, stored them or counted them itself
  // (false: given up before, the storage worker counted them); it finished a
  // chunk's files.
  void begin() { begun_.store(true, std::memory_order_relaxed); }
  bool took(std::size_t events) { return (held_.fetch_add(events, std::memory_order_relaxed) & kGivenUp) == 0; }
  bool settled(std::size_t events) {
    const std::uint64_t before = held_.fetch_sub(events, std::memory_order_relaxed);
    progress_.fetch_add(1, std::memory_order_relaxed);
    return (before & kGivenUp) == 0;
  }
  void finished_files() { progress_.fetch_add(1, std::memory_order_relaxed); }
  // Whether the storage worker has given the writer up: it stores nothing more.
  bool given_up() const { return (held_.load(std::memory_order_relaxed) & kGivenUp) != 0; }

  // The next writer's side: whether it has begun; a figure that moves whenever
  // it gets on; the events it took and has not settled yet.
  bool begun() const { return begun_.load(std::memory_order_relaxed); }
  std::uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }
  std::size_t held() const { return static_cast<std::size_t>(held_.load(std::memory_order_relaxed) & ~kGivenUp); }

  // The storage worker's side, at a stop that the writer outlasts: from now on
  // the writer stores none of the events it holds. Returns how many it held,
  // for the storage worker to count (0 once given up before). One atomic
  // step against took and settled, so each event is counted by one side only.
  std::size_t give_up() {
    const std::uint64_t before = held_.fetch_or(kGivenUp, std::memory_order_relaxed);
    return (before & kGivenUp) != 0 ? 0 : static_cast<std::size_t>(before & ~kGivenUp);
  }

 private:
  std::stop_source source_;
  std::atomic<Clock::rep> until_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<StreamPosition> end_{kOpenEnd};
  std::atomic<bool> begun_{false};
  // The events held, with kGivenUp once the storage worker has given the writer up.
  static constexpr std::uint64_t kGivenUp = std::uint64_t{1} << 63;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> progress_{0};
};
using StopFlag = std::shared_ptr<WriterStop>;

}  // namespace kestrova_srv::workers::storager
