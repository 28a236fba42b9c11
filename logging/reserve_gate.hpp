// Keeps the log file out of the free space kept for the board's events
// (kept_free.hpp): a line that would eat into it is dropped and counted, and
// the first line written again is preceded by one that says how many were
// dropped. Asking the file system for every line would cost a system call a
// line: the room one look finds is spent line by line, at most kBytesPerLook of
// it (or the length of a longer line, which passes whenever the room allows
// it), and the file system is asked again once that is spent (where the room
// itself was short, not more often than every kRetryGap), and every
// kLookPeriod for what others wrote meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "logging/non_blocking.hpp"
#include "logging/rolling_file.hpp"

namespace logging {

inline constexpr std::uint64_t kBytesPerLook = 256 * 1024;
inline constexpr std::chrono::seconds kLookPeriod{1};
inline constexpr std::chrono::milliseconds kRetryGap{10};

// The bytes that the file open as `fd` may still take before the free space
// kept on its file system; none when the file system cannot say.
std::optional<std::uint64_t> room_above_reserve(int fd);

class ReserveGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Look = std::function<std::optional<std::uint64_t>(int fd)>;

  explicit ReserveGate(Look look = room_above_reserve) : look_(std::move(look)) {}

  // Writes `lines` to `file`, those that leave the reserve free.
  void write(RollingFile& file, std::span<const QueuedLine> lines, Clock::time_point now);

  // Lines dropped since the last line that told of drops.
  std::uint64_t dropped() const { return dropped_; }

 private:
  bool admits(int fd, std::uint64_t bytes, Clock::time_point now);
  void look(int fd, std::uint64_t bytes, Clock::time_point now);

  Look look_;
  std::optional<Clock::time_point> looked_;
  std::uint64_t budget_ = 0;  // what the file may take until the next look
  bool short_ = false;        // the last look found less room than it was asked for
  std::uint64_t dropped_ = 0;
};

}  // namespace logging
