#include "velloc/parsing/channels.hpp"

#include <algorithm>

#include "velloc/parsing/checked_math.hpp"

namespace velloc::parsing::util {

common::Status<ParsingError> init_lists(EventLists& event, std::uint64_t channels, Bytes bytes) {
  if (channels > std::max<std::uint64_t>(kChannelLimit, bytes.size()))
    return common::Err{ParsingError::InvalidParameters};
  const auto n = static_cast<std::size_t>(channels);
  event.samples.assign(n, {});
  event.labels.assign(n, {});
  event.times.assign(n, {});
  return {};
}

common::Result<std::size_t, ParsingError> chip_channel(std::size_t chip, std::size_t per_chip, std::size_t in_chip,
                                                       std::size_t channels) {
  const auto base = checked_mul(chip, per_chip);
  const auto channel = base ? checked_add(*base, in_chip) : std::nullopt;
  if (!channel || *channel >= channels) return common::Err{ParsingError::InvalidChannel};
  return *channel;
}

}  // namespace velloc::parsing::util
