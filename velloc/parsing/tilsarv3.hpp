// Events of the "tilsarv3" boards: big-endian words, event header words, equal
// blocks (a window header word, then samples) cycling through the channels read
// out in ascending order, and trailing words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"

namespace velloc::parsing::tilsarv3 {

struct Tilsarv3Event : EventLists {
  // From the first three bytes of the event.
  std::uint16_t prev_final_window = 0;
  std::uint32_t trigger_time_ns = 0;
  // The board does not send one; stays 0.
  std::uint16_t event_id = 0;
};

struct ParamsCache {
  std::size_t channels = 0;
  std::size_t samples = 0;
  std::uint16_t data_bitmask = 0x1FFF;
  std::uint16_t channel_mask = 0x0600;
  std::uint16_t channel_shift = 9;
  std::uint16_t window_mask = 0x01FE;
  std::size_t n_event_headers = 3;
  std::size_t n_window_headers = 1;
  std::size_t n_footers = 2;
  std::size_t n_last_bits = 1;

  static ParamsCache from(const Params& params);
};

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Status<ParsingError> parse_event_headers(Tilsarv3Event& event, Bytes bytes);
common::Result<Tilsarv3Event, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::tilsarv3

namespace velloc::parsing {
using tilsarv3::Tilsarv3Event;
}
