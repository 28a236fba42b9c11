// The acquisition writer: a loop on a dedicated thread that takes the event
// packages of the events channel in batches and appends them to the chunk files
// of one acquisition.
//
//   auto stop = std::make_shared<std::atomic<bool>>(false);
//   threads.spawn("storage writer", [rx, acq, stop] { run_storager_impl(rx, acq, stop); });
//   ...
//   stop->store(true, std::memory_order_relaxed);   // ends within about 5 ms when idle
//
// The writer tests its stop flag before its start-up discard of the queued
// events (and before taking any event), so a writer replaced before it ran takes
// nothing meant for its successor. It numbers its chunks from the first one that holds no data, so
// nothing stored earlier is overwritten. It finalizes the open chunk (buffered
// bytes to the file, ".bin" cut back to its data) 20 ms after the last event if
// anything was written since the previous finalization, and closes it when it
// ends. When every sender of the events channel is gone it writes what is still
// queued and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "acquisition/acquisition.hpp"
#include "acquisition/chunk.hpp"
#include "logging.hpp"
#include "runtime/channel.hpp"

namespace kestrova_srv::workers::storager {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::storager";

using Event = std::vector<std::uint8_t>;
// Set to true by the storage worker, never back; read by one writer.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Time without events after which the open chunk is finalized (when it has
// data written since its last finalization).
inline constexpr std::chrono::milliseconds kIdleFinalizeAfter{20};
// The longest wait for an event between two tests of the stop flag.
inline constexpr std::chrono::milliseconds kIdleWait{5};
inline constexpr std::chrono::milliseconds kSpeedReportInterval{1000};

struct WriterSettings {
  std::size_t chunk_capacity = velloc::acquisition::chunk::kDefaultCapacity;
  // Whether the writer discards the events queued when it starts. The storage
  // worker discards them itself when the output is chosen and starts its writers
  // without: a writer thread starts a moment after the choice has been answered,
  // and the events sent in that moment belong to the new output.
  bool discard_queued_at_start = true;
};

// Runs on the calling thread until the stop flag is found set, the events
// channel is closed and empty, or an idle finalization fails. `parent` is the
// span the writer's own span lies in.
void run_storager_impl(runtime::Receiver<Event> events_rx, velloc::acquisition::Acquisition acq,
                       StopFlag cancel_token, WriterSettings settings = {}, logging::Span parent = {});

// The throughput in KB/s (1 KB = 1000 bytes) of `bytes` taken in `seconds`,
// cut to a whole number and held within 0 ..= 4294967295 (0 for no time or no
// number).
std::uint32_t speed_kb_per_s(std::uint64_t bytes, double seconds);

}  // namespace kestrova_srv::workers::storager
