// The Vembrel loop's data path: the stream is cut as by the default loop, every
// event package is a window, and windows are grouped into events by timing. An
// open event is sent when a window of the next event arrives, or by the first
// pass that comes more than 50 ms after the previous one.
#pragma once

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

// An open event is sent once a pass comes more than this long after the previous one.
inline constexpr std::int64_t kFlushAfterNs = 50'000'000;

// The steady clock in nanoseconds, the time base of VembrelPackager.
std::int64_t steady_now_ns();

// Owned by one loop; not shared between threads. Times are steady-clock
// nanoseconds read by the caller.
class VembrelPackager {
 public:
  // `now_ns` is the time of the loop's start; `capacity` bounds the package
  // buffer and every event; `span` is the loop's span.
  VembrelPackager(PackagerConfig config, std::int64_t now_ns, std::size_t capacity = kDefaultPackageCapacity,
                  logging::Span span = {});

  // Appends the bytes of one raw chunk.
  void append(std::span<const std::uint8_t> chunk) { packager_.append(chunk); }

  // One pass after a wait, at `now_ns`: `events` holds the events finished in
  // this pass in stream order (an event flushed for the pause first), `answers`
  // the answer packages cut. The caller sends the events, then the answers.
  Packages pass(std::int64_t now_ns);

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
  // away begin, as their timings tell (a window in flight that may still be
  // an answer begins none).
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
  std::int64_t last_packet_time_;
  std::size_t capacity_;
  logging::Span span_;
};

}  // namespace kestrova_srv::workers::packager::vembrel
