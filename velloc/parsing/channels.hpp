// An event's channels: their number, their empty lists, and the channel of a
// chip's input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velloc/event.hpp"

namespace velloc::parsing::util {

// Channel counts above this (and above the event's byte count) are refused: no
// board has that many channels and each one costs three empty lists per event.
inline constexpr std::size_t kChannelLimit = 4096;

// `channels` empty lists in each of data, labels and time; InvalidParameters when
// `channels` exceeds both kChannelLimit and the size of `bytes`.
common::Status<ParsingError> init_lists(EventLists& event, std::uint64_t channels, Bytes bytes);

// The event channel of channel `in_chip` of chip `chip`: chip * per_chip + in_chip.
// InvalidChannel when it is not below `channels` (overflow included).
common::Result<std::size_t, ParsingError> chip_channel(std::size_t chip, std::size_t per_chip, std::size_t in_chip,
                                                       std::size_t channels);

}  // namespace velloc::parsing::util
