// Processor accounting (/proc/stat) and descriptions (/proc/cpuinfo).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_srv::system {

// Clock ticks a processor (or all of them) has spent since boot.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;  // busy and idle
};

struct ProcStat {
  CpuTimes all;                                        // the "cpu" line: every processor together
  std::vector<std::pair<std::string, CpuTimes>> cpus;  // "cpu0", "cpu1", ... in file order
};

// Nothing when the text has no "cpu" summary line.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// Share of `after - before` spent busy, 0 to 100; 0 when no time has passed or the counters went back.
float busy_percent(const CpuTimes& before, const CpuTimes& after);

struct CpuDescription {
  std::string brand;                 // "model name"
  std::string vendor_id;             // "vendor_id"
  std::optional<std::uint64_t> mhz;  // "cpu MHz", whole MHz
};

// One description per "processor" number; processors that give no such keys get empty texts.
std::map<std::uint64_t, CpuDescription> parse_cpuinfo(std::string_view text);

// The number in a processor name such as "cpu12".
std::optional<std::uint64_t> cpu_number(std::string_view name);

}  // namespace kestrova_srv::system
