// Samples and labels packed into fields of 16-bit words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velloc/event.hpp"

namespace velloc::parsing::util {

// A field of a word: (word & mask) >> shift. The shift is below 16 (see check_shift).
struct Field {
  std::uint16_t mask = 0xFFFF;
  unsigned shift = 0;

  std::uint16_t operator()(std::uint16_t word) const { return static_cast<std::uint16_t>((word & mask) >> shift); }
};

// A shift of 16 or more would empty every field: the layout cannot use it.
common::Status<ParsingError> check_shift(std::size_t shift);
// A Field from a mask and a shift as read from the settings.
common::Result<Field, ParsingError> make_field(std::uint16_t mask, std::size_t shift);

// Appends `count` samples read as big-endian words from `src`, each decoded
// through `field`, to `out`. `src` holds at least 2 * count bytes.
void append_samples_be(const std::uint8_t* src, std::size_t count, Field field, std::vector<float>& out);

}  // namespace velloc::parsing::util
