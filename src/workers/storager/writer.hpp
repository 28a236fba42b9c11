// The acquisition writer: a loop on a dedicated thread that takes the batches of
// event packages queued on the events channel, all at once on each wake-up, and
// appends their events to the chunk files of one acquisition.
//
//   auto stop = std::make_shared<WriterStop>();
//   threads.spawn("storage writer", [rx, acq, stop] { run_storager_impl(rx, acq, stop); });
//   ...
//   stop->request(deadline);   // wakes the writer; it stores what is queued and ends
//
// A stop is a drain: the writer takes every event queued when it sees its stop
// (also a stop set before it ran), stores them and finalizes its chunk before it
// ends; what the stop's time limit cuts short is dropped and counted. It numbers
// its chunks from the first one that holds no data, so nothing stored earlier is
// overwritten, and never beyond a pair that readers cannot pass. It finalizes the
// open chunk (buffered bytes to the file, ".bin" cut back to its data) once no
// event came for the idle time after a write (20 ms by default), and closes it
// when it ends. When every sender of the events channel is gone it writes what
// is still queued and ends. While nothing arrives and nothing waits to be
// finalized or reported, the writer sleeps without a time limit: only an event,
// the senders going or its stop wake it.
//
// The writer never ends on its own otherwise. A failure on its road (opening a
// chunk, writing, finalizing) drops only the events it could not store, counted
// in ERROR lines (loss_report.hpp), and storing goes on with the next events: a
// chunk that cannot go on is abandoned at its last indexed event and the next
// event opens a new one. When that new chunk fails too, the store cannot take
// events for now: the rest of that wake-up is dropped, counted, and the next
// wake-up tries again. So is everything while the acquisition's directory has
// been removed from the tree.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "workers/util/event_batch.hpp"

namespace kestrova_srv::workers::storager {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::storager";

using Event = std::vector<std::uint8_t>;
using workers::EventBatch;

// A writer's stop: requested by the storage worker, never taken back; read by
// one writer. Requesting it also wakes the writer's wait for events, so that a
// writer asleep on an idle channel drains and ends at once. It reads and writes
// like the atomic flag that the storage worker keeps per writer.
class WriterStop {
 public:
  using Clock = std::chrono::steady_clock;

  // Asks the writer to store what is queued when it sees this by `drain_until`
  // (what is left then is dropped and counted) and to end. A later request can
  // only bring the time limit forward.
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

 private:
  std::stop_source source_;
  std::atomic<Clock::rep> until_{Clock::time_point::max().time_since_epoch().count()};
};
using StopFlag = std::shared_ptr<WriterStop>;

// Time without events after which the open chunk is finalized (when it has
// data written since its last finalization).
inline constexpr std::chrono::milliseconds kIdleFinalizeAfter{20};
inline constexpr std::chrono::milliseconds kSpeedReportInterval{1000};

struct WriterSettings {
  std::size_t chunk_capacity = velloc::acquisition::chunk::kDefaultCapacity;
  // How long after its last write, with no event arriving, the writer finalizes
  // the open chunk.
  std::chrono::steady_clock::duration idle_finalize_after = kIdleFinalizeAfter;
  // Whether the writer discards the events queued when it starts. The storage
  // worker discards them itself when the output is chosen and starts its writers
  // without: a writer thread starts a moment after the choice has been answered,
  // and the events sent in that moment belong to the new output.
  bool discard_queued_at_start = true;
};

// Runs on the calling thread until its stop is found requested (then it drains)
// or the events channel is closed and empty. `parent` is the span the writer's
// own span lies in.
void run_storager_impl(runtime::Receiver<EventBatch> events_rx, velloc::acquisition::Acquisition acq,
                       StopFlag cancel_token, WriterSettings settings = {}, logging::Span parent = {});

// The throughput in KB/s (1 KB = 1000 bytes) of `bytes` taken in `seconds`,
// cut to a whole number and held within 0 ..= 4294967295 (0 for no time or no
// number).
std::uint32_t speed_kb_per_s(std::uint64_t bytes, double seconds);

}  // namespace kestrova_srv::workers::storager
