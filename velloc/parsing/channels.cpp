/*
 * Sets up an event's per-channel lists. init_lists makes three empty lists per channel, and
 * reserve_for_windows later reserves room from per-channel window counts so that appending does
 * not reallocate.
 */
#include "velloc/parsing/channels.hpp"

#include <algorithm>

#include "velloc/parsing/checked_math.hpp"

namespace velloc::parsing::util {

common::Status<ParsingError> init_lists(EventLists& event, std::uint64_t channels, Bytes bytes) {
  // The bound is the larger of the two: 6000 channels pass with 8000 bytes and fail with 1000.
  if (channels > std::max<std::uint64_t>(kChannelLimit, bytes.size()))
    return common::Err{ParsingError::InvalidParameters};
  const auto n = static_cast<std::size_t>(channels);
  event.samples.assign(n, {});
  event.labels.assign(n, {});
  event.times.assign(n, {});
  return {};
}

void reserve_for_windows(EventLists& event, std::span<const std::size_t> windows_of, std::size_t samples) {
  for (std::size_t c = 0; c < windows_of.size(); ++c) {
    event.labels[c].reserve(windows_of[c]);
    event.samples[c].reserve(windows_of[c] * samples);
  }
}

}  // namespace velloc::parsing::util
