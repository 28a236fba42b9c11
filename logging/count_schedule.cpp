/*
 * Tracks the one pending count report of an owner: begin fixes its due time, and take or take_all
 * clear it and spend reports_ at `now`.
 */
#include "logging/count_schedule.hpp"

#include <algorithm>

namespace logging {

std::optional<CountSchedule::Clock::time_point> CountSchedule::begin(Clock::time_point now,
                                                                     Clock::time_point earliest) {
  // A report is already due, so the new count simply joins it.
  if (due_) return std::nullopt;
  // The later of the caller's `earliest` and the time reports_ gives for `now`.
  due_ = std::max(earliest, reports_.open_at(now));
  return due_;
}

bool CountSchedule::take(Clock::time_point now) {
  // Before the due time, or with nothing pending, nothing is spent.
  if (!due_ || now < *due_) return false;
  take_all(now);
  return true;
}

void CountSchedule::take_all(Clock::time_point now) {
  due_.reset();
  reports_.spend(now);
}

}  // namespace logging
