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
#pragma once

#include <cstddef>

#include "workers/packager/cut_cause.hpp"
#include "workers/packager/event_builder.hpp"
#include "workers/packager/packages.hpp"

namespace kestrova_srv::workers::packager {

struct Leftover {
  Package unfinished;           // the bytes after the last package cut
  bool unfinished_cut = false;  // the package they begin (or the next one cut) was cut by a change
  CutCause cut_cause = CutCause::FormatChange;  // ... or by a gap before it
  std::size_t cut_bytes = 0;    // bytes of the cut event dropped already, outside `unfinished` and the open event
  std::size_t lost_events = 0;  // whole events dropped with them (by a clear), counted in the cut event's line
  vembrel::EventBuilder open_event;  // the event a Vembrel loop is grouping
  bool open_event_cut = false;       // ... which a change cut: dropped, counted, once it closes
};

}  // namespace kestrova_srv::workers::packager
