// The units that the USB driver libraries take: 32-bit counts of milliseconds
// and of bytes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace kestrova_srv::connection {

inline constexpr std::uint32_t kMaxDriverCount = std::numeric_limits<std::uint32_t>::max();

// Whole milliseconds, fractions dropped; nothing when a driver cannot take it.
inline std::optional<std::uint32_t> whole_ms(std::chrono::nanoseconds duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms < 0 || ms > kMaxDriverCount) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}

// A longer buffer is used in part: a transfer may always move fewer bytes.
inline std::uint32_t clamp_count(std::size_t size) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(size, kMaxDriverCount));
}

}  // namespace kestrova_srv::connection
