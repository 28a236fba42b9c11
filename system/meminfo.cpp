/*
 * Turns the kibibyte values of /proc/meminfo into byte counts of memory and swap, each key looked
 * up in the whole text.
 */
#include "system/meminfo.hpp"

#include "system/proc_files.hpp"

namespace kestrova_srv::system {

namespace {

std::uint64_t bytes(std::string_view text, std::string_view key) { return keyed_u64(text, key).value_or(0) * kKiB; }

}  // namespace

MemoryCounters parse_meminfo(std::string_view text) {
  MemoryCounters counters;
  counters.total_memory = bytes(text, "MemTotal");
  auto available = keyed_u64(text, "MemAvailable");
  // Looked up directly so that a missing MemAvailable, not one reading 0, falls back to MemFree.
  counters.available_memory = available ? *available * kKiB : bytes(text, "MemFree");
  counters.total_swap = bytes(text, "SwapTotal");
  counters.free_swap = bytes(text, "SwapFree");
  return counters;
}

}  // namespace kestrova_srv::system
