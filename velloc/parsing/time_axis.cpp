/*
 * Builds each channel's time axis from its window labels. The channel's first label is its start,
 * and every label becomes a window offset around a circular buffer of params.windows() windows.
 * Each window's samples then take the 16-bit range starting at offset * samples. set_time_axis
 * walks the declared channel count and skips channels without labels. It refuses a missing label
 * or time list, an unreachable label, or an axis that would pass 65535.
 */
#include "velloc/parsing/time_axis.hpp"

#include <optional>
#include <vector>

namespace velloc::parsing::util {

namespace {

// The window offset of `label` from the channel's first window `start`, cut to
// 16 bits; nothing when the label lies so far below the start that no wrap of
// the circular buffer reaches it.
std::optional<std::uint16_t> window_offset(std::uint16_t label, std::uint16_t start, std::uint64_t windows) {
  if (label >= start) return static_cast<std::uint16_t>(label - start);
  const std::uint64_t gap = start - label;
  // Example: start 6, label 1, 8 windows gives a gap of 5 and an offset of 3; a gap above the
  // window count cannot be reached by one wrap.
  if (windows < gap) return std::nullopt;
  return static_cast<std::uint16_t>((windows - gap) & 0xFFFF);
}

common::Status<ParsingError> append_channel_times(std::vector<std::uint16_t>& times,
                                                  const std::vector<std::uint16_t>& labels, std::uint64_t windows,
                                                  std::uint64_t samples) {
  constexpr std::uint64_t kAxis = 0x10000;
  if (samples > kAxis) return common::Err{ParsingError::InvalidParameters};
  // A label equal to the start gives offset 0, so a repeated window repeats its times.
  const std::uint16_t start = labels.front();
  ChannelTimeWriter out(times, labels.size(), samples);
  for (const std::uint16_t label : labels) {
    const auto offset = window_offset(label, start, windows);
    if (!offset) return common::Err{ParsingError::InvalidWindow};
    const std::uint64_t base = std::uint64_t{*offset} * samples;
    if (base + samples > kAxis) {
      // An overflow is blamed on the window when either label is at or above the window count, and
      // on the windows-times-samples settings otherwise.
      const bool outside = label >= windows || start >= windows;
      return common::Err{outside ? ParsingError::InvalidWindow : ParsingError::InvalidParameters};
    }
    out.window(base);
  }
  return {};
}

}  // namespace

common::Status<ParsingError> set_time_axis(ChannelTimes& time, const ChannelLabels& window_labels,
                                           const Params& params) {
  const std::uint64_t channels = params.channels();
  for (std::uint64_t c = 0; c < channels; ++c) {
    // Label lists are required up to the declared channel count; the time list is checked only for
    // channels that have labels.
    if (c >= window_labels.size()) return common::Err{ParsingError::MissingData};
    const auto& labels = window_labels[c];
    if (labels.empty()) continue;
    if (c >= time.size()) return common::Err{ParsingError::MissingData};
    KESTROVA_TRY(append_channel_times(time[c], labels, params.windows(), params.samples()));
  }
  return {};
}

}  // namespace velloc::parsing::util
