// Events of the "skellan" board: chip packs of a fixed size, each a chip-number
// byte, one block per channel of the chip (little-endian words) and footer bytes,
// then an event footer. The event always has 96 channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"
#include "velloc/parsing/channel_block_util.hpp"

namespace velloc::parsing::skellan {

inline constexpr std::size_t kChannels = 96;

struct SkellanEvent : EventLists {
  SkellanEvent();

  // The chip number of every chip pack, in the order of the event.
  std::vector<std::uint8_t> chips;
};

struct ParamsCache {
  std::size_t channels_per_chip = 0;
  channel_block_util::BlockFormat block;
  std::size_t n_event_footer_bytes = 2;
  std::size_t n_chip_header_bytes = 1;
  std::size_t n_chip_footer_bytes = 3;
  std::size_t chip_stride_bytes = 0;

  static common::Result<ParamsCache, ParsingError> from(const Params& params);
};

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Result<SkellanEvent, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::skellan

namespace velloc::parsing {
using skellan::SkellanEvent;
}  // namespace velloc::parsing
