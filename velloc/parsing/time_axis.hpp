// The time axis of each channel, from the labels of the windows it was read in.
#pragma once

#include <cstdint>
#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"

namespace velloc::parsing::util {

// Appends, per channel below params.channels(), `samples` time values per window
// label: the window's offset from the channel's first window (wrapping around the
// circular buffer of `windows`) times `samples`, plus the sample index.
// Fails with MissingData when a channel below `channels` has no label list, or has
// labels but no time list. A value that does not fit the 16-bit axis fails:
// InvalidWindow when the label lies outside the circular buffer, InvalidParameters
// otherwise (windows x samples too large for the axis).
// Callers keep the label count tied to the event's size.
common::Status<ParsingError> set_time_axis(ChannelTimes& time, const ChannelLabels& window_labels,
                                           const Params& params);

// Appends the time values of one window: `base` up to `base + samples - 1`, each
// cut to 16 bits as the axis wraps.
inline void append_window_times(std::vector<std::uint16_t>& times, std::uint64_t base, std::uint64_t samples) {
  const std::size_t at = times.size();
  times.resize(at + samples);
  std::uint16_t* out = times.data() + at;
  for (std::uint64_t k = 0; k < samples; ++k) out[k] = static_cast<std::uint16_t>(base + k);
}

}  // namespace velloc::parsing::util
