/*
 * Each entry point forwards to tilsarv3 and returns its status unchanged. A successful parse moves
 * the tilsarv3 event into a Plessorv2Event through inner().
 */
#include "velloc/parsing/plessorv2.hpp"

#include <utility>

namespace velloc::parsing::plessorv2 {

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params) {
  return tilsarv3::fast_validate(bytes, params);
}

common::Result<Plessorv2Event, ParsingError> parse_into(Bytes bytes, const Params& params) {
  auto parsed = tilsarv3::parse_into(bytes, params);
  if (!parsed) return common::Err{parsed.error()};
  Plessorv2Event event;
  event.inner() = std::move(*parsed);
  return event;
}

}  // namespace velloc::parsing::plessorv2
