// Memory and swap (/proc/meminfo).
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrova_srv::system {

// Bytes.
struct MemoryCounters {
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t free_swap = 0;
};

// Missing keys count 0; a kernel without MemAvailable gives MemFree as the available memory.
MemoryCounters parse_meminfo(std::string_view text);

}  // namespace kestrova_srv::system
