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

// Appends the time values of up to `windows` windows of a channel to its list,
// which grows once for all of them: growing it per window cost more than writing
// the values. When the channel fails part way, the list keeps the windows
// written before.
class ChannelTimeWriter {
 public:
  ChannelTimeWriter(std::vector<std::uint16_t>& times, std::size_t windows, std::size_t samples)
      : times_(times), samples_(samples), written_(times.size()) {
    times_.resize(written_ + windows * samples);
  }
  ~ChannelTimeWriter() { times_.resize(written_); }
  ChannelTimeWriter(const ChannelTimeWriter&) = delete;
  ChannelTimeWriter& operator=(const ChannelTimeWriter&) = delete;

  // The next window: `base` up to `base + samples - 1`, each cut to 16 bits as
  // the axis wraps.
  void window(std::uint64_t base) {
    std::uint16_t* out = times_.data() + written_;
    // Counted in 16 bits, which GCC turns into one vector add per eight values.
    auto value = static_cast<std::uint16_t>(base);
    for (std::size_t k = 0; k < samples_; ++k) out[k] = value++;
    written_ += samples_;
  }

 private:
  std::vector<std::uint16_t>& times_;
  std::size_t samples_;
  std::size_t written_;
};

}  // namespace velloc::parsing::util
