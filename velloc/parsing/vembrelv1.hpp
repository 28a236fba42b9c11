// Events of the "vembrelv1_evalr2" board: big-endian packages of a fixed number
// of words, each one window of one channel (channel word, two timing words, an
// absolute window word, the samples) ended by the package stop word. Besides the
// samples, every window carries a timing value, and the time axis follows the
// absolute window numbers across the wrap of the board's window counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"

namespace velloc::parsing::vembrelv1 {

struct Vembrelv1Event : EventLists {
  ChannelTiming timings;  // per channel, one timing value per window label

  const ChannelTiming* channel_timing() const { return &timings; }
};

inline constexpr std::uint16_t kDefaultStopWord = 0xFA5A;

struct ParamsCache {
  std::size_t channels = 0;
  std::size_t samples = 0;
  std::uint16_t channel_mask = 0x003F;
  std::uint16_t window_mask = 0x003F;
  std::uint16_t timing_mask = 0x0FFF;
  std::uint16_t timing_shift = 12;
  std::size_t package_len = 37;  // words, stop word included
  std::uint16_t package_stop_word = kDefaultStopWord;

  // A stop word that cannot be read falls back to kDefaultStopWord unreported.
  // InvalidParameters for packages too short to hold their fixed words and
  // samples, and for a timing shift of 32 or more.
  static common::Result<ParamsCache, ParsingError> from(const Params& params);
};

// The package stop word, written as hexadecimal digits in the text setting
// "stop_word"; InvalidParameters when it is absent, not a text or not hex digits.
common::Result<std::uint16_t, ParsingError> stop_word(const Params& params);

// The first word index of every complete package: a run of exactly
// `package_len` words ending with the stop word. Other runs are dropped.
std::vector<std::size_t> packages(Bytes bytes, const ParamsCache& cache);

// Fills `time` from the absolute window labels, relative to the smallest first
// label of all channels; MissingData when no channel has a window.
common::Status<ParsingError> set_time_axis(Vembrelv1Event& event, const Params& params);

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Result<Vembrelv1Event, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::vembrelv1

namespace velloc::parsing {
using vembrelv1::Vembrelv1Event;
}  // namespace velloc::parsing
