// When the counts of one owner's lines left out (a route's) are written. A
// client that goes round every route keeps dozens of kinds of lines counted
// at once; written whenever a kind's window closes, their counting lines
// would grow the log by more than the lines they stand for. So the counts of
// one owner are written together, at most once in each `interval`: a count
// begun waits for the report already due, else for a new one, due no sooner
// than the caller's `earliest` nor than `interval` after the last report.
//
// Not thread-safe: the owner holds it under the lock of its counts.
#pragma once

#include <chrono>
#include <optional>

#include "logging/line_rate.hpp"

namespace logging {

inline constexpr std::chrono::seconds kCountInterval{10};

class CountSchedule {
 public:
  using Clock = LineRate::Clock;

  explicit CountSchedule(Clock::duration interval = kCountInterval) : reports_(1, interval) {}

  // A count began at `now`. When no report was due yet: the time at which
  // the new one is, for the owner to arrange.
  std::optional<Clock::time_point> begin(Clock::time_point now, Clock::time_point earliest);
  // Whether the report is due at `now`; one that is counts as written then.
  bool take(Clock::time_point now);
  // The report is written at `now` whether due or not (the owner goes).
  void take_all(Clock::time_point now);

 private:
  LineRate reports_;
  std::optional<Clock::time_point> due_;
};

}  // namespace logging
