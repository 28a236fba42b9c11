#include "workers/packager/vembrel_packager.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "workers/packager/log.hpp"

namespace kestrova_srv::workers::packager::vembrel {

std::int64_t steady_ns(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::int64_t steady_now_ns() { return steady_ns(std::chrono::steady_clock::now()); }

namespace {

// The WARN line of the tail of a window that a clear cut: its event is
// counted in the clear's line.
void report_window_tail(const logging::Span& span, std::size_t bytes) {
  const std::string count = std::to_string(bytes);
  logging::emit(logging::Level::Warn, kVembrelLogTarget, span,
                "Dropping " + count +
                    " bytes after a clear: the tail of a window whose head it threw away, whose event its line counts",
                {{"bytes_dropped", count}, {"events_lost", "0"}});
}

// Whether a window thrown away, or the head of one, begins an event of its
// own after the event of the `first` timing: one without a timing (a head too
// short for one) begins none while an event is open.
std::size_t head_counts(std::span<const std::uint8_t> window, std::optional<std::uint32_t> first) {
  const auto timing = window_timing(window);
  if (!timing.ok()) return first ? 0 : 1;
  return first && same_event(*first, *timing) ? 0 : 1;
}

}  // namespace

VembrelPackager::VembrelPackager(PackagerConfig config, std::int64_t now_ns, std::size_t capacity, logging::Span span)
    : packager_(std::move(config), capacity, span),
      last_arrival_(now_ns),
      capacity_(capacity),
      span_(std::move(span)) {}

void VembrelPackager::append(std::span<const std::uint8_t> chunk, std::int64_t arrival_ns) {
  if (arrival_ns - last_arrival_ > kFlushAfterNs) [[unlikely]] {
    group(closed_);
    pause(closed_.events);
  }
  last_arrival_ = arrival_ns;
  packager_.append(chunk);
}

Packages VembrelPackager::pass(std::int64_t now_ns) {
  Packages out = std::exchange(closed_, Packages());
  group(out);
  if (now_ns - last_arrival_ > kFlushAfterNs) pause(out.events);
  return out;
}

std::optional<std::chrono::nanoseconds> VembrelPackager::flush_due(std::int64_t now_ns) const {
  if (current_event_.empty()) return std::nullopt;
  return std::chrono::nanoseconds(std::max<std::int64_t>(0, last_arrival_ + kFlushAfterNs + 1 - now_ns));
}

void VembrelPackager::group(Packages& out) {
  if (packager_.empty()) return;
  const std::size_t before = packager_.size();
  Packages cut = packager_.cut();
  // The cutter threw the tail away as the rest of the clear's window.
  if (packager_.take_clear_rest()) [[unlikely]]
    window_tail_to_come_ = false;
  if (window_tail_to_come_) [[unlikely]]
    drop_window_tail(before, cut);
  if (auto window = packager_.take_cut_package()) take_cut_window(std::move(*window), out.events);
  for (Package& window : cut.events) add_window(std::move(window), out.events);
  if (out.answers.empty()) {
    out.answers = std::move(cut.answers);
    return;
  }
  out.answers.insert(out.answers.end(), std::make_move_iterator(cut.answers.begin()),
                     std::make_move_iterator(cut.answers.end()));
}

void VembrelPackager::pause(std::vector<Package>& events) {
  deliver(current_event_.reset(), events);
  counted_timing_.reset();
  window_tail_to_come_ = false;
}

// The tail is the first package cut after the clear, when it begins where the
// clear left the stream: the `before` bytes buffered are all that came since,
// and nothing was dropped or cut ahead of it (the rest of a stop word that the
// clear split, an answer); answers cut after it, in the same pass, do not
// matter.
void VembrelPackager::drop_window_tail(std::size_t before, Packages& cut) {
  const std::size_t consumed = before - packager_.size();
  if (consumed == 0) return;  // nothing cut yet: the tail may still come
  window_tail_to_come_ = false;
  if (cut.events.empty() || !packager_.cut_begins_with_event()) return;
  std::size_t cut_bytes = 0;
  for (const Package& event : cut.events) cut_bytes += event.size();
  for (const Package& answer : cut.answers) cut_bytes += answer.size();
  if (cut_bytes != consumed) return;
  report_window_tail(span_, cut.events.front().size());
  cut.events.erase(cut.events.begin());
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
  out.window_tail_to_come = std::exchange(window_tail_to_come_, false);
  out.last_arrival_ns = last_arrival_;
  return out;
}

void VembrelPackager::break_at_gap() {
  if (!current_event_.empty()) packager_.add_cut_bytes(current_event_.size());  // counted with the cut window
  (void)current_event_.reset();
  open_event_cut_ = false;
  counted_timing_.reset();
  window_tail_to_come_ = false;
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
  // Whether the thrown-away stream ends in the head of a window; whether its
  // first piece is the tail of one that the last clear cut, whose event that
  // clear counted. A pause before a chunk thrown away ends the event the
  // windows before it are grouped into, as a pass would.
  bool ends_in_head = false;
  bool tail = window_tail_to_come_;
  auto next_chunk = queued.begin();
  auto tally = [&](Thrown piece, std::span<const std::uint8_t> bytes) -> std::size_t {
    ends_in_head = piece == Thrown::Head || piece == Thrown::ShortHead;
    if (piece == Thrown::Chunk) {
      while (next_chunk->is_mark()) ++next_chunk;
      const std::int64_t arrival = steady_ns((next_chunk++)->arrival());
      if (arrival - last_arrival_ > kFlushAfterNs) {
        first.reset();
        tail = false;
      }
      last_arrival_ = arrival;
      return 0;
    }
    if (packager_.take_clear_rest()) tail = false;  // the earlier clear took the tail with its wait
    if (piece == Thrown::ShortHead) return tail ? 0 : head_counts(bytes, first);
    if (std::exchange(tail, false) && (piece == Thrown::Event || piece == Thrown::Head)) return 0;
    switch (piece) {
      case Thrown::Chunk:
      case Thrown::ShortHead:
        return 0;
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
    if (piece == Thrown::Event && !window_timing(bytes).ok()) return 0;  // a whole window without one is dropped
    const std::size_t events = head_counts(bytes, first);
    if (const auto timing = window_timing(bytes); timing.ok() && events > 0) first = *timing;
    return events;
  };
  ClearCount open{current_event_.size(), current_event_.empty() || counted ? 0u : 1u};
  // Events that a pause closed and no pass has sent yet go with the rest.
  for (const Package& event : std::exchange(closed_, Packages()).events) {
    open.bytes += event.size();
    ++open.events;
  }
  (void)current_event_.reset();
  open_event_cut_ = false;
  packager_.clear(queued, tally, open);
  if (packager_.take_clear_rest()) tail = false;
  counted_timing_ = first;
  // A clear that threw no piece away leaves the tail that an earlier one cut
  // still to come.
  window_tail_to_come_ = ends_in_head || tail;
}

void VembrelPackager::adopt(Leftover& leftover) {
  packager_.adopt(leftover);
  current_event_ = std::exchange(leftover.open_event, EventBuilder());
  open_event_cut_ = std::exchange(leftover.open_event_cut, false);
  counted_timing_ = std::exchange(leftover.counted_timing, std::nullopt);
  window_tail_to_come_ = std::exchange(leftover.window_tail_to_come, false);
  if (leftover.last_arrival_ns) last_arrival_ = *leftover.last_arrival_ns;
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
