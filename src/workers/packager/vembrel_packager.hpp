// The Vembrel loop's data path: the stream is cut as by the default loop, every
// event package is a window, and windows are grouped into events by timing. An
// open event is sent when a window of the next event arrives, or when the
// stream pauses: more than 50 ms lie between the arrival of one chunk and the
// next, or nothing arrived for 50 ms. Pauses are read from the chunks' arrival
// times, so a pass that comes late groups the windows as one on time would.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "logging/logging.hpp"
#include "workers/packager/event_builder.hpp"
#include "workers/packager/packager_config.hpp"
#include "workers/packager/packages.hpp"
#include "workers/packager/stop_word_packager.hpp"

namespace kestrova_srv::workers::packager::vembrel {

// The stream pauses, and the open event is sent, once nothing arrives for
// longer than this.
inline constexpr std::int64_t kFlushAfterNs = 50'000'000;

// The steady clock in nanoseconds, the time base of VembrelPackager.
std::int64_t steady_now_ns();
std::int64_t steady_ns(std::chrono::steady_clock::time_point time);

// Owned by one loop; not shared between threads. Times are steady-clock
// nanoseconds read by the caller.
class VembrelPackager {
 public:
  // `now_ns` is the time of the loop's start, the last arrival until a chunk
  // comes (or the loop before it tells one); `capacity` bounds the package
  // buffer and every event; `span` is the loop's span.
  VembrelPackager(PackagerConfig config, std::int64_t now_ns, std::size_t capacity = kDefaultPackageCapacity,
                  logging::Span span = {});

  // Appends the bytes of one raw chunk, which arrived at `arrival_ns`. After a
  // pause the windows that came before it are grouped first and the open
  // event closes; the next pass gives it.
  void append(std::span<const std::uint8_t> chunk, std::int64_t arrival_ns);

  // One pass at `now_ns`: `events` holds the events finished since the last
  // pass in stream order (the open event last, when nothing arrived for more
  // than kFlushAfterNs before `now_ns`), `answers` the answer packages cut. The
  // caller sends the events, then the answers.
  Packages pass(std::int64_t now_ns);

  // How long after `now_ns` a pass finds the stream paused and sends the open
  // event, unless a chunk comes first; none while no event is open.
  std::optional<std::chrono::nanoseconds> flush_due(std::int64_t now_ns) const;

  // The last pass, before the loop ends: as `pass`, and the open event is sent
  // last, as a pause would send it.
  Packages finish(std::int64_t now_ns);

  // A change of data format (leftover.hpp): what this loop leaves to a loop
  // that cuts by `next` and groups windows when `next_groups_windows`. With a
  // loop that does not, the open event closes here: it goes into `events`, or
  // is dropped with the window in flight when a change of stop words cuts that
  // window and it may belong to the event.
  Leftover leave(const PackagerConfig& next, bool next_groups_windows, std::vector<Package>& events);
  // What the loop before the change left; the open event goes on from here.
  void adopt(Leftover& leftover);
  // The stream breaks after the bytes buffered (chunks were dropped): the
  // window they begin is cut.
  void mark_cut() { packager_.mark_cut(); }
  // A gap in the raw stream follows the bytes buffered: the window they begin
  // is cut, and the open event with it, whose windows the gap may hold.
  void break_at_gap();
  // A clear (StopWordPackager::clear): the open event goes with what is
  // thrown away, and the windows after it are grouped as at a first start.
  // Its line counts the open event and each event that the windows thrown
  // away begin, as their timings and pauses tell (a window in flight that may
  // still be an answer begins one only once its rest shows it a window), each
  // once: the windows of a counted event that come after the clear, with no
  // pause and no window of another event before them, make an event that a
  // later clear does not count again; and the tail of a window whose head it
  // threw away (a head that may be an answer's too), the first package after
  // it, is dropped without reading a timing from it, also when a later clear
  // threw nothing away.
  void clear(const std::deque<runtime::RawItem>& queued);
  // StopWordPackager::settle.
  void settle() { packager_.settle(); }
  // The stream ended after `finish`: the bytes buffered are dropped.
  void discard_unfinished() { packager_.discard_unfinished(); }

  // No bytes buffered (an open event may still be held).
  bool empty() const { return packager_.empty(); }
  // Bytes buffered and not yet cut.
  std::size_t buffered() const { return packager_.size(); }
  const EventBuilder& current_event() const { return current_event_; }
  const PackagerConfig& config() const { return packager_.config(); }

 private:
  // Cuts the bytes appended and groups their windows into `out`.
  void group(Packages& out);
  // The stream paused: the open event is complete, and nothing after the
  // pause belongs to an event a clear cut.
  void pause(std::vector<Package>& events);
  // Drops the tail of a window that the last clear cut from what a cut of
  // the `before` bytes buffered gave, once it is known.
  void drop_window_tail(std::size_t before, Packages& cut);
  void add_window(Package window, std::vector<Package>& events);
  void take_cut_window(Package window, std::vector<Package>& events);
  // A finished event goes into `events`, unless a change cut it.
  void deliver(std::optional<Package> finished, std::vector<Package>& events);

  StopWordPackager packager_;
  EventBuilder current_event_;
  bool open_event_cut_ = false;  // the open event is lost: dropped and counted once it closes
  // The first timing of the event that the last clear cut and counted, while
  // its later windows may still come (Leftover::counted_timing).
  std::optional<std::uint32_t> counted_timing_;
  // The first package cut after the last clear may be the tail of a window
  // whose head it threw away (Leftover::window_tail_to_come).
  bool window_tail_to_come_ = false;
  // When the last chunk arrived.
  std::int64_t last_arrival_;
  // What a pause closed before the next pass.
  Packages closed_;
  std::size_t capacity_;
  logging::Span span_;
};

}  // namespace kestrova_srv::workers::packager::vembrel
