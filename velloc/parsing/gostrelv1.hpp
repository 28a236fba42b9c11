// Events of the "gostrel" board: chip blocks of a fixed size followed by a
// 4-byte trailer. A chip block is a header whose first word is the chip number,
// then four windows (label word, channel-within-chip word, samples), then footer
// words. All words are big-endian and taken whole.
#pragma once

#include <cstddef>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"

namespace velloc::parsing::gostrelv1 {

struct Gostrelv1Event : EventLists {};

struct ParamsCache {
  std::size_t channels = 0;
  std::size_t windows = 0;  // kept for completeness; the layout does not use it
  std::size_t samples = 0;
  std::size_t n_event_headers = 7;
  std::size_t n_window_headers = 2;
  std::size_t n_footers = 1;
  std::size_t channels_per_chip = 4;
  // Derived, in words: the windows and footers of one chip, and one whole chip
  // block (headers, windows, footers and one further word).
  std::size_t window_step_size = 0;
  std::size_t header_step_size = 0;

  // InvalidParameters when a window has no room for its label and channel words
  // or the block sizes overflow.
  static common::Result<ParamsCache, ParsingError> from(const Params& params);
};

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Result<Gostrelv1Event, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::gostrelv1

namespace velloc::parsing {
using gostrelv1::Gostrelv1Event;
}  // namespace velloc::parsing
