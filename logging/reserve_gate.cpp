#include "logging/reserve_gate.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "common/free_space.hpp"
#include "logging/kept_free.hpp"
#include "logging/line_format.hpp"

namespace logging {
namespace {

constexpr std::string_view kTarget = "kestrova_srv::logging";
constexpr std::string_view kDropped = "Log lines were dropped to leave the free space kept for the board's events";
// Room enough for that line with its count and timestamp.
constexpr std::uint64_t kDroppedLineBytes = 256;

std::string dropped_line(std::uint64_t count, Clock::time_point time) {
  const Span none;
  const Field field{"lines_dropped", std::to_string(count)};
  const Record record{
      time, Level::Warn, kTarget, &none, kDropped, {&field, 1}, std::source_location::current(), current_thread_id()};
  return format_file(record, {});
}

}  // namespace

std::optional<std::uint64_t> room_above_reserve(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const auto space = common::space_of(fd);
  if (!space) return std::nullopt;
  const auto kept = kept_free_on(st.st_dev);
  if (!kept) return space->available;
  return kept->headroom(*space);
}

// A line longer than kBytesPerLook gets a look of its own that may grant it
// whole: the room it needs is all there is to spend before the next look.
void ReserveGate::look(int fd, std::uint64_t bytes, Clock::time_point now) {
  const std::uint64_t wanted = std::max(bytes, kBytesPerLook);
  const auto room = look_(fd);
  budget_ = std::min(room.value_or(wanted), wanted);
  short_ = budget_ < wanted;
  looked_ = now;
}

bool ReserveGate::admits(int fd, std::uint64_t bytes, Clock::time_point now) {
  const bool stale = !looked_ || now - *looked_ >= kLookPeriod;
  if (stale || (bytes > budget_ && (!short_ || now - *looked_ >= kRetryGap))) look(fd, bytes, now);
  if (bytes > budget_) return false;
  budget_ -= bytes;
  return true;
}

void ReserveGate::write(RollingFile& file, std::span<const QueuedLine> lines, Clock::time_point now) {
  for (const QueuedLine& line : lines) {
    const std::uint64_t telling = dropped_ == 0 ? 0 : kDroppedLineBytes;
    if (!admits(file.fd(), telling + line.text.size(), now)) {
      ++dropped_;
      continue;
    }
    if (dropped_ > 0) file.write(dropped_line(dropped_, line.time), line.time);
    dropped_ = 0;
    file.write(line.text, line.time);
  }
}

}  // namespace logging
