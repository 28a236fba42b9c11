#include "workers/storager/writer.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "common/debug_text.hpp"
#include "workers/storager/loss_report.hpp"

namespace kestrova_srv::workers::storager {

namespace {

namespace chunk = velloc::acquisition::chunk;
using velloc::AcquisitionError;
using velloc::acquisition::Acquisition;
using Clock = std::chrono::steady_clock;
using logging::Level;

class Writer {
 public:
  Writer(Acquisition acq, StopFlag stop, WriterTurn turn, WriterSettings settings, const logging::Span& parent)
      : turn_(std::move(turn)),
        acq_(std::move(acq)),
        stop_(std::move(stop)),
        settings_(std::move(settings)),
        span_(kLogTarget, "run_storager_impl", {}, parent),
        chosen_span_(span_.limited_as(turn_.origin)),
        losses_(span_),
        trim_(settings_.trim_after_spike) {}

  void run() {
    if (logging::enabled(Level::Debug, kLogTarget))
      debug("Running storager for root: " + common::debug_quote(acq_.display_name()), chosen_span_);
    if (auto found = acq_.location().directory(); found.ok()) directory_ = std::move(found).value();
    await_previous();
    stop_->begin();
    // What lies before this writer's stretch came while no output was chosen.
    const Dropped unchosen = turn_.stream->drop_until(turn_.start);
    report_unchosen(span_, unchosen);
    trim_.took(unchosen.bytes);
    give_back_after_spike();
    last_event_time_ = last_speed_report_ = Clock::now();

    std::deque<EventBatch> batches;
    for (;;) {
      if (stop_requested()) {
        drain(batches);
        break;
      }
      if (take(batches) == 0) {
        auto queued = wait_for_event();
        if (!queued.ok()) {
          if (queued.error() == runtime::RecvError::Closed) break;
          if (queued.error() == runtime::RecvError::Timeout) on_idle();
        }
        continue;  // a stop request is seen at the top of the loop
      }
      write_batches(batches);
      report_speed();
    }
    close_chunk();
    losses_.report_all();
  }

 private:
  // Waits until the writer before this one has ended: two writers never work
  // at once. One that gets on, however slowly, is waited for; one that has
  // stored nothing for the hang limit is reported once, with what it holds.
  void await_previous() {
    if (!turn_.previous_stop) return;
    const WriterStop& previous = *turn_.previous_stop;
    std::uint64_t progress = previous.progress();
    bool reported = false;
    while (!turn_.previous.wait_for(settings_.hang_limit)) {
      const std::uint64_t now = previous.progress();
      // One that has not begun waits for its own predecessor, which its own wait reports.
      if (reported || now != progress || !previous.begun()) {
        progress = now;
        continue;
      }
      reported = true;
      logging::emit(Level::Error, kLogTarget, span_,
                    fmt::format("The previous storage writer has stored nothing for {} ms: the events it holds may "
                                "never be stored, and this writer waits for it",
                                std::chrono::duration_cast<std::chrono::milliseconds>(settings_.hang_limit).count()),
                    {{"events_held", std::to_string(previous.held())}});
    }
    if (reported)
      logging::emit(Level::Warn, kLogTarget, span_, "The previous storage writer has ended after all; this one begins");
  }

  // The events queued of this writer's stretch, all at once.
  std::size_t take(std::deque<EventBatch>& batches) {
    const std::size_t taken = turn_.stream->take(batches, *stop_);
    if (taken == 0) return 0;
    trim_.took(bytes_in(batches));
    const std::size_t events = events_in(batches.begin(), batches.end());
    if (stop_->took(events)) return taken;
    // Taken once a stop had given this writer up: not in what the stop
    // counted, and not to be stored any more.
    losses_.add(events, "The stop's time limit passed before every queued event was stored");
    batches.clear();
    return taken;
  }

  // Whether a stop that this writer outlasted has given it up: it then stores
  // none of what it holds, which the stop has counted, and lets go of its chunk
  // without the events that had not reached the index. Looked at before each
  // batch and before each chunk's files are finished, where the disk may have
  // kept the writer.
  bool given_up() {
    if (given_up_) return true;
    if (!stop_->given_up()) return false;
    given_up_ = true;
    halted_.emplace();  // the rest of the batch at hand is the stop's
    if (chunk_) (void)abandon_chunk();
    return true;
  }

  // Settles the events that have reached the open chunk's index since the
  // last look: they are stored.
  void settle_stored() {
    const std::size_t indexed = chunk_ ? chunk_->indexed_events() : 0;
    const std::size_t stored = indexed - indexed_settled_;
    indexed_settled_ = indexed;
    if (stop_->settled(stored) || stored == 0) return;
    // A write the disk held up ended after the stop had given up on it.
    logging::emit(Level::Warn, kLogTarget, span_, "Events that the stop counted as lost were stored after all",
                  {{"events_stored", std::to_string(stored)}});
  }

  // `events` this writer holds are dropped for `reason`: counted here, unless
  // a stop that gave the writer up has counted them already.
  void lose(std::size_t events, std::string reason, std::source_location at = std::source_location::current()) {
    if (stop_->settled(events)) losses_.add(events, std::move(reason), at);
  }

  // Once the events of a spike are freed and the queue has drained.
  void give_back_after_spike() {
    trim_.freed([this] { return turn_.stream->queued_bytes(); });
  }

  bool stop_requested() {
    if (!stop_->load(std::memory_order_relaxed)) return false;
    debug("Received shutdown request for storager worker", chosen_span_);
    return true;
  }

  // The rest of the stretch (without a cut: everything queued when the stop
  // was seen), by the stop's time limit.
  void drain(std::deque<EventBatch>& batches) {
    take(batches);
    write_batches(batches, stop_->drain_until());
    report_speed();
  }

  // Everything taken in one wake-up; what is left when `until` has passed is
  // dropped, counted.
  void write_batches(std::deque<EventBatch>& batches, Clock::time_point until = Clock::time_point::max()) {
    halted_.reset();
    fresh_chunk_ = false;
    if (given_up()) {
      // The stop that gave the writer up counted these.
    } else if (directory_removed()) {
      // Whatever the open chunk holds is gone with the directory, too.
      const std::size_t lost = (chunk_ ? abandon_chunk() : 0) + events_in(batches.begin(), batches.end());
      lose(lost, "The output acquisition's directory has been removed: its events cannot be stored");
    } else {
      for (auto it = batches.begin(); it != batches.end(); ++it) {
        if (given_up()) break;
        if (until != Clock::time_point::max() && Clock::now() > until) {
          lose(events_in(it, batches.end()), "The stop's time limit passed before every queued event was stored");
          break;
        }
        write_batch(*it);
      }
      settle_stored();
    }
    batches.clear();
    give_back_after_spike();
    last_event_time_ = Clock::now();
  }

  static std::size_t events_in(std::deque<EventBatch>::const_iterator from, std::deque<EventBatch>::const_iterator to) {
    std::size_t events = 0;
    for (auto it = from; it != to; ++it) events += it->size();
    return events;
  }

  static std::size_t bytes_in(const std::deque<EventBatch>& batches) {
    std::size_t bytes = 0;
    for (const EventBatch& batch : batches) bytes += batch.byte_size();
    return bytes;
  }

  void write_batch(const EventBatch& batch) {
    for (std::size_t i = 0; i < batch.size(); ++i) store(batch[i]);
  }

  // Stores one event, or drops it alone (counted) where it cannot be stored.
  void store(std::span<const std::uint8_t> event) {
    bytes_received_ += event.size();
    if (halted_) {
      if (!given_up_) lose(1, *halted_);
      return;
    }
    if (chunk_ && !chunk_->can_fit(event.size())) {
      if (!fits_empty_chunk(event.size())) {
        report_unstorable(event.size());
        return;
      }
      close_chunk();
      if (given_up_) return;
    }
    if (!chunk_) {
      if (auto opened = open_chunk(); !opened.ok()) {
        halt(fmt::format("Failed to open next chunk file: {}", opened.error().debug()), 1);
        return;
      }
      if (!chunk_->can_fit(event.size())) {
        report_unstorable(event.size());
        return;
      }
    }
    if (auto written = chunk_->write(event); !written.ok()) {
      std::string reason = fmt::format("Failed to write data to chunk {}: {}", next_chunk_, written.error().debug());
      // A chunk opened in this wake-up that fails already: the store cannot take
      // events now, and opening one chunk after another would not change that.
      const bool fresh = fresh_chunk_;
      const std::size_t lost = 1 + abandon_chunk();
      if (fresh) {
        halt(std::move(reason), lost);
      } else {
        lose(lost, std::move(reason));
      }
      return;
    }
    dirty_ = true;
  }

  // The rest of this wake-up is dropped for `reason`, `lost` events with the one at hand.
  void halt(std::string reason, std::size_t lost) {
    lose(lost, reason);
    halted_ = std::move(reason);
  }

  // The next chunk without data that readers reach, with the current text of "metadata.yml".
  common::Status<AcquisitionError> open_chunk() {
    auto metadata = acq_.metadata_str();
    if (!metadata.ok()) return common::Err{std::move(metadata).error()};
    auto index = chunk::first_free_chunk(acq_.location(), next_chunk_);
    if (!index.ok()) return common::Err{std::move(index).error()};
    auto builder = chunk::WriteChunkFileBuilder::with_capacity(settings_.chunk_capacity);
    auto opened = builder.metadata(*metadata).open(acq_.location(), *index);
    if (!opened.ok()) return common::Err{std::move(opened).error()};
    chunk_.emplace(std::move(*opened));
    chunk_index_ = *index;
    indexed_settled_ = 0;
    next_chunk_ = *index + 1;
    data_start_ = chunk_->last_event_offset();
    dirty_ = false;
    fresh_chunk_ = true;
    return {};
  }

  // Closes the open chunk where it cannot go on; how many of its events were
  // dropped. A chunk that kept no event leaves its number free for the next one.
  std::size_t abandon_chunk() {
    settle_stored();  // what reached the index stays
    const bool kept_none = chunk_->indexed_events() == 0;
    const std::size_t dropped = chunk_->abandon();
    chunk_.reset();
    indexed_settled_ = 0;
    if (kept_none) next_chunk_ = chunk_index_;
    dirty_ = false;
    return dropped;
  }

  // Finalizes and closes the open chunk.
  void close_chunk() {
    if (!chunk_) return;
    before_chunk_finish();
    if (given_up()) return;
    if (auto done = chunk_->finish(); !done.ok()) {
      finalization_failed(done.error());
      return;
    }
    settle_stored();
    chunk_.reset();
    indexed_settled_ = 0;
    stop_->finished_files();
  }

  void before_chunk_finish() const {
    if (settings_.before_chunk_finish) settings_.before_chunk_finish();
  }

  // The open chunk cannot go on: what it holds unindexed is lost.
  void finalization_failed(const AcquisitionError& error) {
    const std::size_t index = chunk_index_;
    const std::size_t lost = abandon_chunk();
    lose(lost, fmt::format("Failed to finalize chunk {}: {}", index, error.debug()));
  }

  // Whether a chunk holding nothing but its metadata, like the open one, could take the event.
  bool fits_empty_chunk(std::size_t size) const { return data_start_ + size < chunk_->capacity(); }

  // Whether the acquisition's directory has left the tree: its files, open or
  // not, are then gone for every reader.
  bool directory_removed() const {
    struct stat st {};
    return directory_.valid() && ::fstat(directory_.fd(), &st) == 0 && st.st_nlink == 0;
  }

  // The wait has a time limit only while a chunk waits to be finalized or
  // losses wait to be reported: an idle writer with neither is woken by nothing
  // but an event, the senders going or its stop.
  common::Status<runtime::RecvError> wait_for_event() {
    const std::stop_token stop = stop_->token();
    std::optional<Clock::time_point> wake = losses_.due();
    if (chunk_ && dirty_) {
      const auto finalize_at = last_event_time_ + settings_.idle_finalize_after;
      wake = wake ? std::min(*wake, finalize_at) : finalize_at;
    }
    if (!wake) return turn_.stream->wait(std::nullopt, stop);
    return turn_.stream->wait(std::max<Clock::duration>(*wake - Clock::now(), Clock::duration::zero()), stop);
  }

  void on_idle() {
    if (chunk_ && dirty_ && Clock::now() - last_event_time_ >= settings_.idle_finalize_after) finalize_idle_chunk();
    losses_.report_due();
  }

  void finalize_idle_chunk() {
    debug("No event received within timeout; flushing chunk");
    before_chunk_finish();
    if (auto done = chunk_->truncate(); !done.ok()) {
      finalization_failed(done.error());
      return;
    }
    settle_stored();
    dirty_ = false;
    stop_->finished_files();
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
    if (!stop_->settled(1)) return;  // counted by the stop that gave the writer up
    logging::emit(Level::Error, kLogTarget, span_,
                  fmt::format("Event of {} bytes cannot be stored: a chunk of capacity {} takes at most {} bytes", size,
                              chunk_->capacity(), chunk_->capacity() - data_start_ - 1),
                  {{"event_bytes", std::to_string(size)}}, at);
  }

  void debug(const std::string& text, std::source_location at = std::source_location::current()) {
    debug(text, span_, at);
  }
  void debug(const std::string& text, const logging::Span& span,
             std::source_location at = std::source_location::current()) {
    logging::emit(Level::Debug, kLogTarget, span, text, {}, at);
  }

  WriterTurn turn_;
  Acquisition acq_;
  StopFlag stop_;
  WriterSettings settings_;
  logging::Span span_;
  logging::Span chosen_span_;  // limited as the request that chose the output
  LossReport losses_;
  runtime::SpikeTrim trim_;
  velloc::acquisition::Directory directory_;  // the acquisition's directory, to tell whether it was removed

  std::optional<chunk::WriteChunkFile> chunk_;
  std::size_t chunk_index_ = 0;  // the open chunk's number, or the last one's
  // Where the search for the next free chunk starts: one past the open chunk.
  // Write failures name it, as the chunk count of the run.
  std::size_t next_chunk_ = 0;
  std::size_t data_start_ = 0;         // offset of the open chunk's first event
  bool dirty_ = false;                 // written to since the open chunk's last finalization
  bool fresh_chunk_ = false;           // the open chunk was opened in this wake-up
  std::optional<std::string> halted_;  // why the rest of this wake-up is dropped
  std::size_t indexed_settled_ = 0;    // of the open chunk's indexed events, those settled
  bool given_up_ = false;              // by a stop it outlasted: it stores nothing more
  Clock::time_point last_event_time_;
  Clock::time_point last_speed_report_;
  std::uint64_t bytes_received_ = 0;
};

}  // namespace

void run_storager_impl(runtime::Receiver<EventBatch> events_rx, Acquisition acq, StopFlag cancel_token,
                       WriterSettings settings, logging::Span parent) {
  WriterTurn turn;
  turn.stream = std::make_shared<EventStream>(std::move(events_rx));
  if (settings.discard_queued_at_start) turn.start = turn.stream->now();  // queued before this output was chosen
  run_storager_impl(std::move(acq), std::move(cancel_token), std::move(turn), std::move(settings), std::move(parent));
}

void run_storager_impl(Acquisition acq, StopFlag cancel_token, WriterTurn turn, WriterSettings settings,
                       logging::Span parent) {
  Writer(std::move(acq), std::move(cancel_token), std::move(turn), std::move(settings), parent).run();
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
