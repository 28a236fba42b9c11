/*
 * Counts lines in fixed windows. A window opens on the first call after the previous one has
 * lasted `interval`, and the count resets then. allow refuses at `lines`; spend counts regardless.
 */
#include "logging/line_rate.hpp"

namespace logging {

void LineRate::open_if_over(Clock::time_point now) {
  if (opened_ && now - *opened_ < interval_) return;
  opened_ = now;
  written_ = 0;
}

bool LineRate::allow(Clock::time_point now) {
  open_if_over(now);
  if (written_ >= lines_) return false;
  ++written_;
  return true;
}

void LineRate::spend(Clock::time_point now) {
  open_if_over(now);
  ++written_;
}

LineRate::Clock::time_point LineRate::open_at(Clock::time_point now) const {
  if (!opened_ || now - *opened_ >= interval_ || written_ < lines_) return now;
  return *opened_ + interval_;
}

}  // namespace logging
