#include "workers/storager/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "common/debug_text.hpp"

namespace kestrova_srv::workers::storager {

namespace {

namespace chunk = velloc::acquisition::chunk;
using velloc::AcquisitionError;
using velloc::acquisition::Acquisition;
using Clock = std::chrono::steady_clock;
using logging::Level;

class Writer {
 public:
  Writer(runtime::Receiver<EventBatch> events, Acquisition acq, StopFlag stop, WriterSettings settings,
         const logging::Span& parent)
      : events_(std::move(events)),
        acq_(std::move(acq)),
        stop_(std::move(stop)),
        settings_(settings),
        span_(kLogTarget, "run_storager_impl", {}, parent) {}

  void run() {
    if (logging::enabled(Level::Debug, kLogTarget))
      debug("Running storager for root: " + common::debug_quote(acq_.display_name()));
    if (stop_requested()) return;
    if (settings_.discard_queued_at_start) events_.drain_all();  // queued before this output was chosen
    last_event_time_ = last_speed_report_ = Clock::now();

    std::deque<EventBatch> batches;
    while (!stop_requested()) {
      if (events_.drain_all(batches) == 0) {
        auto next = wait_for_event();
        if (!next) {
          const runtime::RecvError why = next.error();
          if (why == runtime::RecvError::Closed) break;
          if (why == runtime::RecvError::Timeout && !finalize_when_idle()) break;
          continue;  // a stop request is seen at the top of the loop
        }
        batches.push_back(std::move(*next));
        events_.drain_all(batches);
      }
      write_batches(batches);
      report_speed();
    }
    chunk_.reset();  // closing finalizes
  }

 private:
  bool stop_requested() {
    if (!stop_->load(std::memory_order_relaxed)) return false;
    debug("Received shutdown request for storager worker");
    return true;
  }

  // Everything taken in one wake-up; a failure loses the rest of it, counted.
  void write_batches(std::deque<EventBatch>& batches) {
    for (auto it = batches.begin(); it != batches.end(); ++it) {
      const std::size_t written = write_batch(*it);
      if (written == it->size()) continue;
      std::size_t lost = it->size() - written;
      for (auto rest = std::next(it); rest != batches.end(); ++rest) lost += rest->size();
      report_lost(lost);
      break;
    }
    batches.clear();
    last_event_time_ = Clock::now();
  }

  // How many events of `batch` were dealt with (written, or dropped alone as
  // unstorable) before a failure; the failure's text is kept for report_lost.
  std::size_t write_batch(const EventBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::span<const std::uint8_t> event = batch[i];
      bytes_received_ += event.size();
      if (chunk_ && !chunk_->can_fit(event.size())) {
        if (!fits_empty_chunk(event.size())) {
          report_unstorable(event.size());
          continue;
        }
        chunk_.reset();  // full: closing finalizes it
      }
      if (!chunk_) {
        if (auto opened = open_chunk(); !opened.ok()) {
          failure_ = fmt::format("Failed to open next chunk file: {}", opened.error().debug());
          return i;
        }
        if (!chunk_->can_fit(event.size())) {
          report_unstorable(event.size());
          continue;
        }
      }
      if (auto written = chunk_->write(event); !written.ok()) {
        failure_ = fmt::format("Failed to write data to chunk {}: {}", next_chunk_, written.error().debug());
        return i;
      }
      dirty_ = true;
    }
    return batch.size();
  }

  // The next chunk without data, with the current text of "metadata.yml".
  common::Status<AcquisitionError> open_chunk() {
    auto metadata = acq_.metadata_str();
    if (!metadata.ok()) return common::Err{std::move(metadata).error()};
    auto index = chunk::first_free_chunk(acq_.location(), next_chunk_);
    if (!index.ok()) return common::Err{std::move(index).error()};
    auto builder = chunk::WriteChunkFileBuilder::with_capacity(settings_.chunk_capacity);
    auto opened = builder.metadata(*metadata).open(acq_.location(), *index);
    if (!opened.ok()) return common::Err{std::move(opened).error()};
    chunk_.emplace(std::move(*opened));
    next_chunk_ = *index + 1;
    data_start_ = chunk_->last_event_offset();
    dirty_ = false;
    return {};
  }

  // Whether a chunk holding nothing but its metadata, like the open one, could take the event.
  bool fits_empty_chunk(std::size_t size) const { return data_start_ + size < chunk_->capacity(); }

  // Only a chunk written to since its last finalization needs a time limit on
  // the wait: an idle writer with nothing to finalize is woken by nothing but an
  // event, the senders going or its stop flag.
  runtime::RecvResult<EventBatch> wait_for_event() {
    const std::stop_token stop = stop_->token();
    if (!chunk_ || !dirty_) return events_.recv(stop);
    const auto left = settings_.idle_finalize_after - (Clock::now() - last_event_time_);
    return events_.recv_for(std::max<Clock::duration>(left, Clock::duration::zero()), stop);
  }

  bool finalize_when_idle() {
    if (!chunk_ || !dirty_) return true;
    debug("No event received within timeout; flushing chunk");
    if (auto done = chunk_->truncate(); !done.ok()) {
      debug("Unable to truncate chunk due to " + done.error().debug());
      return false;
    }
    dirty_ = false;
    return true;
  }

  void report_speed() {
    const auto now = Clock::now();
    const auto elapsed = now - last_speed_report_;
    if (elapsed <= kSpeedReportInterval) return;
    if (logging::enabled(Level::Debug, kLogTarget)) {
      const std::size_t unwritten = chunk_ ? chunk_->unwritten_amount() : 0;
      const double seconds = std::chrono::duration<double>(elapsed).count();
      debug(fmt::format("Storager speed={} KB/s, unwritten amount={} KB", speed_kb_per_s(bytes_received_, seconds),
                        unwritten / 1000));
    }
    last_speed_report_ = now;
    bytes_received_ = 0;
  }

  // An event that no chunk can take is dropped alone; the rest of its batch goes on.
  // The reporting helpers pass on their caller's place in the source: a line
  // names where the writer was, not where the helper is.
  void report_unstorable(std::size_t size, std::source_location at = std::source_location::current()) {
    logging::emit(Level::Error, kLogTarget, span_,
                  fmt::format("Event of {} bytes cannot be stored: a chunk of capacity {} takes at most {} bytes", size,
                              chunk_->capacity(), chunk_->capacity() - data_start_ - 1),
                  {{"event_bytes", std::to_string(size)}}, at);
  }

  void report_lost(std::size_t events_lost, std::source_location at = std::source_location::current()) {
    logging::emit(Level::Error, kLogTarget, span_, failure_, {{"events_lost", std::to_string(events_lost)}}, at);
  }

  void debug(const std::string& text, std::source_location at = std::source_location::current()) {
    logging::emit(Level::Debug, kLogTarget, span_, text, {}, at);
  }

  runtime::Receiver<EventBatch> events_;
  Acquisition acq_;
  StopFlag stop_;
  WriterSettings settings_;
  logging::Span span_;

  std::optional<chunk::WriteChunkFile> chunk_;
  // Where the search for the next free chunk starts: one past the open chunk.
  // Write failures name it, as the chunk count of the run.
  std::size_t next_chunk_ = 0;
  std::size_t data_start_ = 0;  // offset of the open chunk's first event
  bool dirty_ = false;          // written to since the open chunk's last finalization
  Clock::time_point last_event_time_;
  Clock::time_point last_speed_report_;
  std::uint64_t bytes_received_ = 0;
  std::string failure_;  // why the last batch stopped short
};

}  // namespace

void run_storager_impl(runtime::Receiver<EventBatch> events_rx, Acquisition acq, StopFlag cancel_token,
                       WriterSettings settings, logging::Span parent) {
  Writer(std::move(events_rx), std::move(acq), std::move(cancel_token), settings, parent).run();
}

std::uint32_t speed_kb_per_s(std::uint64_t bytes, double seconds) {
  constexpr double kMax = 4294967295.0;
  if (!(seconds > 0)) return 0;  // no time, or not a number
  const double speed = static_cast<double>(bytes) / seconds / 1000.0;
  if (!(speed > 0)) return 0;
  if (speed >= kMax) return 0xFFFF'FFFFu;
  return static_cast<std::uint32_t>(speed);
}

}  // namespace kestrova_srv::workers::storager
