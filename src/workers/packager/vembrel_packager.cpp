#include "workers/packager/vembrel_packager.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "workers/packager/log.hpp"

namespace kestrova_srv::workers::packager::vembrel {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

VembrelPackager::VembrelPackager(PackagerConfig config, std::int64_t now_ns, std::size_t capacity, logging::Span span)
    : packager_(std::move(config), capacity, span),
      last_packet_time_(now_ns),
      capacity_(capacity),
      span_(std::move(span)) {}

Packages VembrelPackager::pass(std::int64_t now_ns) {
  Packages out;
  if (now_ns - last_packet_time_ > kFlushAfterNs) deliver(current_event_.reset(), out.events);
  last_packet_time_ = now_ns;
  if (packager_.empty()) return out;

  Packages cut = packager_.cut();
  if (auto window = packager_.take_cut_package()) take_cut_window(std::move(*window), out.events);
  for (Package& window : cut.events) add_window(std::move(window), out.events);
  out.answers = std::move(cut.answers);
  return out;
}

Packages VembrelPackager::finish(std::int64_t now_ns) {
  packager_.settle();
  Packages out = pass(now_ns);
  // The stream ends inside a cut window: what came of it is that window.
  if (packager_.cutting()) take_cut_window(packager_.take_unfinished(), out.events);
  deliver(current_event_.reset(), out.events);
  return out;
}

Leftover VembrelPackager::leave(const PackagerConfig& next, bool next_groups_windows, std::vector<Package>& events) {
  if (!next_groups_windows && !current_event_.empty()) {
    // Whether the window in flight, cut by the change, may belong to the open
    // event: its timing, when it has one so far, tells.
    bool lost = false;
    if (packager_.cut_by(next)) {
      const auto timing = window_timing(packager_.unfinished());
      lost = !timing.ok() || current_event_.accepts(*timing);
    }
    if (lost) {
      packager_.add_cut_bytes(current_event_.size());  // counted with the cut window by the next loop
      (void)current_event_.reset();
      open_event_cut_ = false;
    } else {
      deliver(current_event_.reset(), events);
    }
  }
  Leftover out = packager_.leave(next);
  out.open_event = std::exchange(current_event_, EventBuilder());
  out.open_event_cut = std::exchange(open_event_cut_, false);
  out.counted_timing = std::exchange(counted_timing_, std::nullopt);
  return out;
}

void VembrelPackager::break_at_gap() {
  if (!current_event_.empty()) packager_.add_cut_bytes(current_event_.size());  // counted with the cut window
  (void)current_event_.reset();
  open_event_cut_ = false;
  counted_timing_.reset();
  packager_.break_at_gap();
}

void VembrelPackager::clear(const std::deque<runtime::RawItem>& queued) {
  using Thrown = StopWordPackager::Thrown;
  // The first timing of the event that the windows thrown away are grouped
  // into, as add_window groups them: at first the open event's or, with none
  // open, that of the event the last clear cut and counted, whose later
  // windows may be among them (counted once). Whether one was open when the
  // stream last broke (a gap's cut window is taken to belong to it).
  std::optional<std::uint32_t> first = current_event_.empty() ? counted_timing_ : current_event_.timing();
  const bool counted = counted_timing_ && first && same_event(*counted_timing_, *first);
  bool open_at_break = first.has_value();
  auto tally = [&](Thrown piece, std::span<const std::uint8_t> bytes) -> std::size_t {
    switch (piece) {
      case Thrown::Break:
        open_at_break = first.has_value();
        first.reset();
        return 0;
      case Thrown::Cut:
        return std::exchange(open_at_break, false) ? 0 : 1;
      case Thrown::Event:
      case Thrown::Head:
        break;
    }
    const auto timing = window_timing(bytes);
    if (!timing.ok()) return piece == Thrown::Head && !first ? 1 : 0;  // a whole window without one is dropped
    if (first && same_event(*first, *timing)) return 0;
    first = *timing;
    return 1;
  };
  const ClearCount open{current_event_.size(), current_event_.empty() || counted ? 0u : 1u};
  (void)current_event_.reset();
  open_event_cut_ = false;
  packager_.clear(queued, tally, open);
  counted_timing_ = first;
}

void VembrelPackager::adopt(Leftover& leftover) {
  packager_.adopt(leftover);
  current_event_ = std::exchange(leftover.open_event, EventBuilder());
  open_event_cut_ = std::exchange(leftover.open_event_cut, false);
  counted_timing_ = std::exchange(leftover.counted_timing, std::nullopt);
}

// The window that a change of stop words cut (its bytes from before the
// change on) is lost, and with it the event it belongs to: the open event when
// the window's timing fits it (or the window has none to tell), else the event
// that the window opens, with its later windows.
void VembrelPackager::take_cut_window(Package window, std::vector<Package>& events) {
  const auto timing = window_timing(window);
  if (!current_event_.empty() && timing.ok() && !current_event_.accepts(*timing))
    deliver(current_event_.reset(), events);
  if (current_event_.empty() && !timing.ok()) {
    report_cut_event(span_, window.size() + packager_.take_cut_bytes(), packager_.cut_cause());
    return;
  }
  open_event_cut_ = true;
  if (current_event_.empty()) {
    (void)current_event_.reset_with_initial_window(std::move(window));
    return;
  }
  if (timing.ok())
    (void)current_event_.try_insert_window(window);
  else
    packager_.add_cut_bytes(window.size());
}

void VembrelPackager::deliver(std::optional<Package> finished, std::vector<Package>& events) {
  if (!finished) return;
  counted_timing_.reset();
  if (!std::exchange(open_event_cut_, false)) {
    events.push_back(std::move(*finished));
    return;
  }
  report_cut_event(span_, finished->size() + packager_.take_cut_bytes(), packager_.cut_cause());
}

void VembrelPackager::add_window(Package window, std::vector<Package>& events) {
  const auto timing = window_timing(window);
  if (!timing.ok()) return;  // no timing: dropped
  if (counted_timing_ && !same_event(*counted_timing_, *timing)) counted_timing_.reset();
  if (!current_event_.accepts(*timing)) {
    deliver(current_event_.reset_with_initial_window(std::move(window)), events);
    return;
  }
  // A window that would take the event past what a chunk can hold closes it
  // instead: an endless run of close windows must not grow it for ever.
  if (!current_event_.empty() && current_event_.size() + window.size() > capacity_) {
    logging::emit(logging::Level::Warn, kVembrelLogTarget, span_,
                  "Event would exceed the chunk capacity of " + std::to_string(capacity_) + " bytes; sending its " +
                      std::to_string(current_event_.size()) + " bytes and starting a new event");
    deliver(current_event_.reset_with_initial_window(std::move(window)), events);
    return;
  }
  if (current_event_.empty()) {
    (void)current_event_.reset_with_initial_window(std::move(window));
    return;
  }
  (void)current_event_.try_insert_window(window);
}

}  // namespace kestrova_srv::workers::packager::vembrel
