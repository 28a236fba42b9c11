/*
 * Parses Linux /proc/stat and /proc/cpuinfo text into tick counts and processor descriptions.
 * parse_proc_stat hands each "cpu…" line to parse_times, which sums up to eight tick columns into
 * total and all but idle and iowait into busy. busy_percent compares two such samples taken at
 * different moments. parse_cpuinfo keeps a pointer to the entry of the latest "processor" line and
 * fills it from the keys that follow.
 */
#include "system/cpu_times.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "system/proc_files.hpp"

namespace kestrova_srv::system {

namespace {

// user nice system idle iowait irq softirq steal; the guest columns that follow are
// already counted in user and nice.
constexpr std::size_t kCountedColumns = 8;
constexpr std::size_t kIdleColumn = 3;
constexpr std::size_t kIowaitColumn = 4;

std::optional<CpuTimes> parse_times(const std::vector<std::string_view>& fields) {
  // The name plus columns up to idle, five fields at least; shorter lines are rejected, and
  // columns past the last present one are simply not summed.
  if (fields.size() < 1 + kIdleColumn + 1) return std::nullopt;
  CpuTimes times;
  // Field 0 is the name, hence column + 1. Example: "cpu 10 0 5 80 5" gives total 100 and busy 15.
  for (std::size_t column = 0; column < kCountedColumns && column + 1 < fields.size(); ++column) {
    auto ticks = to_u64(fields[column + 1]);
    if (!ticks) return std::nullopt;
    times.total += *ticks;
    if (column != kIdleColumn && column != kIowaitColumn) times.busy += *ticks;
  }
  return times;
}

}  // namespace

std::optional<std::uint64_t> cpu_number(std::string_view name) {
  if (!name.starts_with("cpu")) return std::nullopt;
  return to_u64(name.substr(3));
}

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  ProcStat stat;
  bool summary = false;
  while (!text.empty()) {
    auto fields = split_fields(next_line(text));
    if (fields.empty() || !fields[0].starts_with("cpu")) continue;
    auto times = parse_times(fields);
    // A line with a non-numeric column is dropped alone; the rest of the text still parses.
    if (!times) continue;
    if (fields[0] == "cpu") {
      stat.all = *times;
      summary = true;
    } else if (cpu_number(fields[0])) {
      stat.cpus.emplace_back(std::string(fields[0]), *times);
    }
  }
  // Per-processor lines alone are not enough: without the summary line the whole result is empty.
  if (!summary) return std::nullopt;
  return stat;
}

float busy_percent(const CpuTimes& before, const CpuTimes& after) {
  // Example: before {busy 100, total 1000}, after {busy 150, total 1200} gives 50 / 200 = 25%.
  if (after.total <= before.total || after.busy < before.busy) return 0.0f;
  double busy = static_cast<double>(after.busy - before.busy);
  double total = static_cast<double>(after.total - before.total);
  return static_cast<float>(std::min(100.0, 100.0 * busy / total));
}

std::map<std::uint64_t, CpuDescription> parse_cpuinfo(std::string_view text) {
  std::map<std::uint64_t, CpuDescription> descriptions;
  CpuDescription* current = nullptr;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "processor") {
      auto number = to_u64(value);
      // An unreadable number clears the pointer, so keys are ignored until the next valid
      // processor line; a repeated number refills the same entry.
      current = number ? &descriptions[*number] : nullptr;
    } else if (current == nullptr) {
      continue;
    } else if (key == "model name") {
      current->brand = common::lossy_utf8(value);
    } else if (key == "vendor_id") {
      current->vendor_id = common::lossy_utf8(value);
    } else if (key == "cpu MHz") {
      // The fraction is cut off: 2399.998 becomes 2399.
      if (auto mhz = to_real(value)) current->mhz = static_cast<std::uint64_t>(*mhz);
    }
  }
  return descriptions;
}

}  // namespace kestrova_srv::system
