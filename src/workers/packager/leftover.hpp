// What a packager loop that a change of data format ends leaves to the next
// loop, so that the change neither loses a package nor cuts one in two.
//
// With the same stop words the next loop takes the unfinished package over and
// goes on cutting it (a Vembrel loop also the event it groups). With other stop
// words the package in flight is lost: its bytes before the change begin the
// next loop's buffer as the "cut package", and its rest, up to the first stop
// word of the new format that can end it (packages.hpp, `rest_end`), is
// dropped with them, counted in one WARN line. A Vembrel event that the cut window belongs to
// is lost whole: its windows before the change and after it go with it.
//
// A clear leaves the next loop nothing to cut: only its line, held while the
// first bytes after it may complete a stop word that it split or end the
// event that it cut (HeldClear).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "workers/packager/cut_cause.hpp"
#include "workers/packager/event_builder.hpp"
#include "workers/packager/packages.hpp"

namespace kestrova_srv::workers::packager {

// The WARN line of a clear whose bytes thrown away end in the start of a stop
// word that would have ended the package in flight, or in the head of a
// package: the bytes after the clear that complete that word, or that end an
// event too soon to be cut as one (packages.hpp, `short_rest_end`), are thrown
// away with it, so that they begin no package; the line, once that is known,
// counts them too.
struct HeldClear {
  std::size_t bytes = 0;    // thrown away so far
  std::size_t events = 0;   // the events among them
  Package word_start;       // the last bytes thrown away, shorter than the longest stop word
  std::size_t head = 0;     // the length of the package in flight that they end
  bool event_head = false;  // that package is an event, counted already: its rest may follow
  std::size_t head_events = 0;  // else the events it counts for, once its rest shows it an event
};

struct Leftover {
  Package unfinished;           // the bytes after the last package cut
  bool unfinished_cut = false;  // the package they begin (or the next one cut) was cut by a change
  CutCause cut_cause = CutCause::FormatChange;  // ... or by a gap before it
  std::size_t cut_bytes = 0;    // bytes of the cut event dropped already, outside `unfinished` and the open event
  vembrel::EventBuilder open_event;  // the event a Vembrel loop is grouping
  bool open_event_cut = false;       // ... which a change cut: dropped, counted, once it closes
  std::optional<HeldClear> held_clear;  // a clear's line, held for the bytes after it
  // The first timing of the event that a clear threw away in flight and
  // counted: the windows of it that come later make an event of their own,
  // not counted again by a clear (a Vembrel loop's).
  std::optional<std::uint32_t> counted_timing;
  // A clear threw away the head of a window, whose tail may be the first
  // package after it: no timing is read from that (a Vembrel loop's).
  bool window_tail_to_come = false;
  // When the last chunk before the change arrived, from which a Vembrel loop
  // measures the pause before the next one.
  std::optional<std::int64_t> last_arrival_ns;
};

}  // namespace kestrova_srv::workers::packager
