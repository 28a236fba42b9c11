// One process's accounting: /proc/<pid>/stat, status and io.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova_srv::system {

// The fields of /proc/<pid>/stat that the snapshot uses.
struct ProcessStatLine {
  std::string name;               // the command name between the parentheses, bytes as given
  std::uint64_t cpu_ticks = 0;    // utime + stime
  std::uint64_t start_ticks = 0;  // starttime: clock ticks after boot
};

// Nothing when the line is cut short or malformed. The name may itself hold
// blanks and parentheses, so it ends at the last ")".
std::optional<ProcessStatLine> parse_process_stat(std::string_view text);

struct ProcessIo {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
};

// Missing keys count 0.
ProcessIo parse_process_io(std::string_view text);

}  // namespace kestrova_srv::system
