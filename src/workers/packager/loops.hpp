// The packager loop tasks: the default loop cuts the raw stream by stop words;
// the Vembrel loop also groups the event packages (windows) into events.
//
// Both make one pass per arrival of data; the Vembrel loop, while it holds an
// open event, also once 50 ms passed since the last chunk arrived (and flushes
// the event on such a pass). Both give way to other tasks once per pass. A loop ends when its task is cancelled, at its next
// wait (a pass already begun is completed with its sends), or when every sender
// of the raw stream is gone. Packages are sent answers first within a pass by
// the default loop, events first by the Vembrel loop. The events of a pass go
// out as one batch (the default loop sends a batch early once it holds
// kEventBatchBytes).
//
// How a cancelled loop ends is its LoopEnd's: by default it drops what it
// holds (a reset). Asked to drain, it first takes every chunk queued on the raw
// stream, cuts them and sends every package they complete; chunks it could not
// cut before the drain's time limit are dropped, counted in an ERROR line. At
// a stop it then sends the Vembrel loop's open event, as a pause would, and
// drops the unfinished package at the end, with a WARN that counts its bytes.
// At a change of data format it hands what is unfinished over to the next
// loop instead (leftover.hpp). Asked to clear, it takes every item queued and
// throws it away with what it holds, counting the events among them; the next
// loop cuts the bytes after them afresh, but for the rest of a stop word that
// the clear split or of an event that it cut (StopWordPackager::clear).
//
// A link's end, marked in the raw stream (runtime/raw_stream.hpp), ends the
// stream as a stop does, at its place among the chunks: the packages before
// it are cut and sent, the Vembrel loop's open event with them, and the
// unfinished package is dropped with its WARN; the next link's bytes begin a
// package of their own.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "logging/line_limit.hpp"
#include "logging/logging.hpp"
#include "runtime/channel.hpp"
#include "workers/packager/intake.hpp"
#include "workers/packager/leftover.hpp"
#include "workers/packager/packager_config.hpp"
#include "workers/util/event_batch.hpp"

namespace kestrova_srv::workers::packager {

// The bytes of events after which the default loop sends its batch within a pass.
inline constexpr std::size_t kEventBatchBytes = std::size_t{1} << 20;

// How a loop task ends once cancelled; set by the controller before it cancels.
class LoopEnd {
 public:
  using Clock = std::chrono::steady_clock;

  // Cut every byte sent so far, by `deadline`, before ending.
  void drain_until(Clock::time_point deadline) {
    until_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    drain_.store(true, std::memory_order_release);
  }
  // The same, and then leave what is unfinished to a loop that cuts by `next`.
  void hand_over_to(PackagerConfig next, Clock::time_point deadline) {
    {
      const std::lock_guard lock(mutex_);
      next_ = std::move(next);
    }
    drain_until(deadline);
  }
  // The drain's time limit; none when the loop ends by dropping what it holds.
  std::optional<Clock::time_point> drain_deadline() const {
    if (!drain_.load(std::memory_order_acquire)) return std::nullopt;
    return Clock::time_point(Clock::duration(until_.load(std::memory_order_relaxed)));
  }
  // The format of the loop that takes over; none at a stop.
  std::optional<PackagerConfig> next_format() const {
    const std::lock_guard lock(mutex_);
    return next_;
  }

  // Throw away what is queued on the raw stream and what the loop holds (a
  // clear); the next loop begins afresh.
  void clear() { clear_.store(true, std::memory_order_release); }
  bool clears() const { return clear_.load(std::memory_order_acquire); }

  // The ended loop's leftover, for the next one.
  void leave(Leftover leftover) {
    const std::lock_guard lock(mutex_);
    leftover_ = std::move(leftover);
  }
  Leftover take_leftover() {
    const std::lock_guard lock(mutex_);
    return std::exchange(leftover_, Leftover());
  }

 private:
  std::atomic<bool> drain_{false};
  std::atomic<bool> clear_{false};
  std::atomic<Clock::rep> until_{0};
  mutable std::mutex mutex_;
  std::optional<PackagerConfig> next_;
  Leftover leftover_;
};

// The two board models whose events come as windows.
bool is_vembrel_model(std::string_view model);

// `span` is the loop task's span; every line of the loop lies in it. Without
// `end`, a cancelled loop drops what it holds. The loop begins with what the
// loop before it left (`leftover`, leftover.hpp; an empty one for the first).
// The answers' lines go through `answer_lines` (log.hpp), which outlives the
// loop; its counts, once due, are written on the loop's executor.
boost::asio::awaitable<void> packager_loop_default(runtime::Receiver<RawItem> data_rx,
                                                   runtime::Sender<EventBatch> events_tx,
                                                   runtime::Sender<Bytes> answers_tx, PackagerConfig config,
                                                   logging::Span span, std::shared_ptr<LoopEnd> end, Leftover leftover,
                                                   std::shared_ptr<logging::LineLimit> answer_lines);

namespace vembrel {

boost::asio::awaitable<void> packager_loop(runtime::Receiver<RawItem> data_rx, runtime::Sender<EventBatch> events_tx,
                                           runtime::Sender<Bytes> answers_tx, PackagerConfig config, logging::Span span,
                                           std::shared_ptr<LoopEnd> end, Leftover leftover);

}  // namespace vembrel

// The body of the loop task: chooses the loop by the model and runs it until it
// ends, inside the span "run_packager_impl" (a child of `parent`). Spawn it as a
// task of its own; it does not discard what is queued (the controller does, see
// package_worker.hpp). `origin`: the span of the request that started it, whose
// limit of lines its first lines go through (those of its road do not).
// `answer_lines`: the limit of the answers' lines, the worker's.
boost::asio::awaitable<void> run_packager_impl(runtime::Receiver<RawItem> data_rx, runtime::Sender<Bytes> answers_tx,
                                               runtime::Sender<EventBatch> events_tx, PackagerConfig config,
                                               logging::Span parent, std::shared_ptr<LoopEnd> end, Leftover leftover,
                                               std::shared_ptr<logging::LineLimit> answer_lines,
                                               logging::Span origin = {});

}  // namespace kestrova_srv::workers::packager
