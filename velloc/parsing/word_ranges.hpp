// Runs of words cut out of a longer sequence.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velloc::parsing::util {

// The runs of `words` between words equal to `separator`; separators belong to no
// run. Leading, trailing or doubled separators give empty runs; no words give one
// empty run.
std::vector<std::span<const std::uint16_t>> split_on(std::span<const std::uint16_t> words, std::uint16_t separator);

}  // namespace velloc::parsing::util
