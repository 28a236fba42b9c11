// Events of the "dorvel" board: an event header, one block per channel holding
// all windows of that channel (little-endian words), and an event footer.
#pragma once

#include <cstddef>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"
#include "velloc/parsing/channel_block_util.hpp"

namespace velloc::parsing::dorvel {

struct DorvelEvent : EventLists {};

struct ParamsCache {
  std::size_t channels = 0;
  channel_block_util::BlockFormat block;
  std::size_t n_event_header_bytes = 1;
  std::size_t n_event_footer_bytes = 2;

  static common::Result<ParamsCache, ParsingError> from(const Params& params);
};

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Result<DorvelEvent, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::dorvel

namespace velloc::parsing {
using dorvel::DorvelEvent;
}  // namespace velloc::parsing
