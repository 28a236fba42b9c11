// Size arithmetic on counts that come from an event or its settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velloc::parsing::util {

// Overflow gives nothing; callers turn that into InvalidParameters or
// UnexpectedLength depending on where the operands came from.
inline std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<std::size_t> checked_sub(std::size_t a, std::size_t b) {
  if (b > a) return std::nullopt;
  return a - b;
}
inline std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// A count from Params that must fit in a size_t.
inline std::optional<std::size_t> to_size(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(SIZE_MAX)) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace velloc::parsing::util
