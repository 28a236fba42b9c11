// An event's channels: their number, their empty lists, and the channel of a
// chip's input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "velloc/event.hpp"
#include "velloc/parsing/checked_math.hpp"

namespace velloc::parsing::util {

// Channel counts above this (and above the event's byte count) are refused: no
// board has that many channels and each one costs three empty lists per event.
inline constexpr std::size_t kChannelLimit = 4096;

// `channels` empty lists in each of data, labels and time; InvalidParameters when
// `channels` exceeds both kChannelLimit and the size of `bytes`.
common::Status<ParsingError> init_lists(EventLists& event, std::uint64_t channels, Bytes bytes);

// The event channel of channel `in_chip` of chip `chip`: chip * per_chip + in_chip.
// InvalidChannel when it is not below `channels` (overflow included). Inline:
// layouts call it for every window.
inline common::Result<std::size_t, ParsingError> chip_channel(std::size_t chip, std::size_t per_chip,
                                                              std::size_t in_chip, std::size_t channels) {
  const auto base = checked_mul(chip, per_chip);
  const auto channel = base ? checked_add(*base, in_chip) : std::nullopt;
  if (!channel || *channel >= channels) return common::Err{ParsingError::InvalidChannel};
  return *channel;
}

// Reserves the lists of each channel for the number of windows counted for it
// in `windows_of` (one count per channel of the event), `samples` samples each,
// so that appending the windows never grows them.
void reserve_for_windows(EventLists& event, std::span<const std::size_t> windows_of, std::size_t samples);

}  // namespace velloc::parsing::util
