// Events of the "marlquin_plessor" and "marlquin_tilsar" boards: big-endian words
// in one block per chip, blocks separated by a footer word, and one closing word.
// A chip block is its header words followed by windows of a fixed length, each a
// window header (channel within the chip, window label) and the window's samples.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"
#include "velloc/parsing/field_mask.hpp"

namespace velloc::parsing::marlquin {

struct MarlquinEvent : EventLists {};

struct ParamsCache {
  std::size_t channels_per_chip = 0;
  std::size_t samples = 0;
  std::uint16_t data_bitmask = 0x0FFF;
  util::Field channel{0x0300, 8};
  std::uint16_t window_mask = 0x00FF;
  std::uint16_t chip_footer = 0xFFFF;
  std::size_t n_chip_headers = 3;
  std::size_t n_window_headers = 1;
  // Derived: the words of one window, headers included (never 0).
  std::size_t window_len = 0;

  // InvalidParameters for settings no event can be read with: no chips, a
  // channel shift of 16 or more, an empty or overflowing window.
  static common::Result<ParamsCache, ParsingError> from(const Params& params);
};

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Result<MarlquinEvent, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::marlquin

namespace velloc::parsing {
using marlquin::MarlquinEvent;
}  // namespace velloc::parsing
