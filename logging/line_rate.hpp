// How often lines of one kind may be written: at most `lines` in each window
// of `interval`, a window opening with the first line asked for after the
// previous one has closed. What is left out meanwhile the caller counts
// itself, and tells in a line of its own once `open_at` has come.
//
//   LineRate rate(5, std::chrono::seconds(1));
//   if (rate.allow(now)) write the line; else ++left_out;
//
// Not thread-safe: a caller shared between threads holds it under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace logging {

class LineRate {
 public:
  using Clock = std::chrono::steady_clock;

  LineRate(std::uint32_t lines, Clock::duration interval) : lines_(lines), interval_(interval) {}

  // Whether a line may be written at `now`; a line allowed is counted.
  bool allow(Clock::time_point now);
  // Counts a line written at `now` whatever the rate (the last one, at an end).
  void spend(Clock::time_point now);
  // The first moment, `now` or later, at which a line may be written.
  Clock::time_point open_at(Clock::time_point now) const;

 private:
  void open_if_over(Clock::time_point now);

  std::uint32_t lines_;
  Clock::duration interval_;
  std::optional<Clock::time_point> opened_;  // of the current window
  std::uint32_t written_ = 0;                // in the current window
};

}  // namespace logging
