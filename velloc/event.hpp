// The common view of a parsed event. Per channel: the samples of its windows one
// window after another, one label per window, and one time entry per sample.
// Entry k of a channel's labels labels samples k*samples .. (k+1)*samples-1.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "velloc/error.hpp"

namespace velloc {

using ChannelSamples = std::vector<std::vector<float>>;
using ChannelLabels = std::vector<std::vector<std::uint16_t>>;
using ChannelTimes = std::vector<std::vector<std::uint16_t>>;
using ChannelTiming = std::vector<std::vector<std::uint32_t>>;

// Storage shared by the event types of every layout. Event types derive from it
// and shadow `channel_timing` when their layout carries one.
struct EventLists {
  ChannelSamples samples;
  ChannelLabels labels;
  ChannelTimes times;

  const ChannelSamples& data() const { return samples; }
  ChannelSamples& data_mut() { return samples; }
  const ChannelLabels& window_labels() const { return labels; }
  const ChannelTimes& time() const { return times; }
  const ChannelTiming* channel_timing() const { return nullptr; }
};

template <class E>
concept Event = requires(E& e, const E& ce) {
  { ce.data() } -> std::convertible_to<const ChannelSamples&>;
  { e.data_mut() } -> std::convertible_to<ChannelSamples&>;
  { ce.window_labels() } -> std::convertible_to<const ChannelLabels&>;
  { ce.time() } -> std::convertible_to<const ChannelTimes&>;
  { ce.channel_timing() } -> std::convertible_to<const ChannelTiming*>;
};

using Bytes = std::span<const std::uint8_t>;

}  // namespace velloc
