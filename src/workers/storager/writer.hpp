// The acquisition writer: a loop on a dedicated thread that takes the batches of
// event packages queued on the events channel, all at once on each wake-up, and
// appends their events to the chunk files of one acquisition.
//
//   auto stop = std::make_shared<WriterStop>();
//   threads.spawn("storage writer", [rx, acq, stop] { run_storager_impl(rx, acq, stop); });
//   ...
//   stop->request(deadline);   // wakes the writer; it stores what is queued and ends
//
// The storage worker runs its writers one after the other on one events stream
// (event_stream.hpp): each takes only its own stretch of the stream and begins
// once the writer before it has ended, so no two writers ever share a
// directory or its chunk numbers, and events keep their order whichever
// outputs were chosen in between.
//
// A stop is a drain: the writer takes the rest of its stretch (without a cut:
// every event queued when it sees its stop, also a stop set before it ran),
// stores it and finalizes its chunk before it ends; what the stop's time limit
// cuts short is dropped and counted. It numbers its chunks from the first one
// that holds no data, so nothing stored earlier is overwritten, and never
// beyond a pair that readers cannot pass. It finalizes the
// open chunk (buffered bytes to the file, ".bin" cut back to its data) once no
// event came for the idle time after a write (20 ms by default), and closes it
// when it ends. When every sender of the events channel is gone it writes what
// is still queued and ends. While nothing arrives and nothing waits to be
// finalized or reported, the writer sleeps without a time limit: only an event,
// the senders going or its stop wake it. Once it has freed a spike of events
// (hundreds of megabytes taken at once, stored or dropped) and the queue is
// near empty again, it gives the freed memory back to the system.
//
// A stop that the writer outlasts gives it up (writer_stop.hpp): the writer
// looks at that before each batch and before it finishes a chunk's files, and
// from then on stores none of what it holds, which the stop counted; events
// that a write already under way put into the index are reported in a WARN
// line as stored after all.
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "runtime/spike_trim.hpp"
#include "runtime/thread_registry.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "workers/storager/event_stream.hpp"
#include "workers/storager/writer_stop.hpp"
#include "workers/util/event_batch.hpp"

namespace kestrova_srv::workers::storager {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::storager";

using Event = std::vector<std::uint8_t>;
using workers::EventBatch;

// Time without events after which the open chunk is finalized (when it has
// data written since its last finalization).
inline constexpr std::chrono::milliseconds kIdleFinalizeAfter{20};
inline constexpr std::chrono::milliseconds kSpeedReportInterval{1000};

// How long a writer waits for the writer before it to store anything more
// before it counts what that one holds in an ERROR line.
inline constexpr std::chrono::seconds kWriterHangLimit{30};
// How long the storage worker waits for the earlier writers to end before it
// replies to a change of output (the new writer begins once they have ended,
// however long that takes), and Release for the writers below its directory.
inline constexpr std::chrono::seconds kPreviousWriterWait{2};
// How long Stop waits beyond its drain's time limit, for the writer to count
// what it cut short and close its chunk.
inline constexpr std::chrono::milliseconds kStopGrace{500};

struct WriterSettings {
  std::size_t chunk_capacity = velloc::acquisition::chunk::kDefaultCapacity;
  // How long after its last write, with no event arriving, the writer finalizes
  // the open chunk.
  std::chrono::steady_clock::duration idle_finalize_after = kIdleFinalizeAfter;
  // Whether a writer of its own (not the storage worker's) drops, counted, the
  // events queued when it starts, as events that came before its output was
  // chosen. The storage worker tells each writer where its events begin.
  bool discard_queued_at_start = true;
  // How long a writer waits for the writer before it to get on (store an event
  // or finish a chunk's files) before it reports it as hanging.
  std::chrono::steady_clock::duration hang_limit = kWriterHangLimit;
  // The storage worker's wait for earlier writers (kPreviousWriterWait).
  std::chrono::steady_clock::duration previous_writer_wait = kPreviousWriterWait;
  // The storage worker's wait at a stop beyond its drain's time limit (kStopGrace).
  std::chrono::steady_clock::duration stop_grace = kStopGrace;
  // A take of this many bytes of events is a spike: once the writer has freed
  // it and the queue is near empty again, it gives the freed memory back to the
  // system (runtime/spike_trim.hpp).
  std::size_t trim_after_spike = runtime::kTrimAfterSpike;
  // For tests: called on the writer's thread before it finalizes or closes a
  // chunk, so that a test can hold a writer there as a slow disk would.
  std::function<void()> before_chunk_finish = nullptr;
};

// Where a writer of the storage worker stands among the writers of its events
// stream: its stretch begins at `start` (where the choice of its output cut the
// stream), once `previous` has ended; `previous_stop` is that writer's stop, to
// see how far it got (null: no writer before it).
struct WriterTurn {
  std::shared_ptr<EventStream> stream;
  StreamPosition start = 0;
  runtime::ThreadHandle previous;
  StopFlag previous_stop;
  // The span of the request that chose this output: the lines of the writer's
  // start and end (one each a choice) go through its limit of lines; those of
  // its events do not.
  logging::Span origin{};
};

// Runs on the calling thread until its stop is found requested (then it drains)
// or the events channel is closed and empty. `parent` is the span the writer's
// own span lies in. The writer is alone on `events_rx`.
void run_storager_impl(runtime::Receiver<EventBatch> events_rx, velloc::acquisition::Acquisition acq,
                       StopFlag cancel_token, WriterSettings settings = {}, logging::Span parent = {});
// The same for one of the storage worker's writers: it waits for the writer
// before it, drops (counted) the events that came while no output was chosen,
// and takes its own stretch of the stream.
void run_storager_impl(velloc::acquisition::Acquisition acq, StopFlag cancel_token, WriterTurn turn,
                       WriterSettings settings, logging::Span parent);

// The throughput in KB/s (1 KB = 1000 bytes) of `bytes` taken in `seconds`,
// cut to a whole number and held within 0 ..= 4294967295 (0 for no time or no
// number).
std::uint32_t speed_kb_per_s(std::uint64_t bytes, double seconds);

}  // namespace kestrova_srv::workers::storager
