// Events of the "plessorv2" boards: laid out as the tilsarv3 events.
#pragma once

#include "velloc/parsing/tilsarv3.hpp"

namespace velloc::parsing::plessorv2 {

struct Plessorv2Event : tilsarv3::Tilsarv3Event {
  const tilsarv3::Tilsarv3Event& inner() const { return *this; }
  tilsarv3::Tilsarv3Event& inner() { return *this; }
};

// The tilsarv3 checks and parse.
common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Result<Plessorv2Event, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::plessorv2

namespace velloc::parsing {
using plessorv2::Plessorv2Event;
}
