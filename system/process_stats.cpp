/*
 * Pulls the name, the summed CPU ticks and the start time out of a /proc/<pid>/stat line, and read
 * and write byte totals out of an io file, using the field and key helpers.
 */
#include "system/process_stats.hpp"

#include "system/proc_files.hpp"

namespace kestrova_srv::system {

namespace {

// Positions among the fields after the name: the file's field 3 (state) is index 0.
constexpr std::size_t kUtime = 14 - 3;
constexpr std::size_t kStime = 15 - 3;
constexpr std::size_t kStartTime = 22 - 3;

}  // namespace

// The name lies between the first "(" and the last ")", so a name such as "a) (b" survives whole.
// Counting fields from the state after the last ")", utime is index 11, stime 12 and starttime 19.
std::optional<ProcessStatLine> parse_process_stat(std::string_view text) {
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto fields = split_fields(trim(text.substr(close + 1)));
  if (fields.size() <= kStartTime) return std::nullopt;
  auto utime = to_u64(fields[kUtime]);
  auto stime = to_u64(fields[kStime]);
  auto start = to_u64(fields[kStartTime]);
  if (!utime || !stime || !start) return std::nullopt;
  return ProcessStatLine{std::string(text.substr(open + 1, close - open - 1)), *utime + *stime, *start};
}

ProcessIo parse_process_io(std::string_view text) {
  return ProcessIo{keyed_u64(text, "read_bytes").value_or(0), keyed_u64(text, "write_bytes").value_or(0)};
}

}  // namespace kestrova_srv::system
