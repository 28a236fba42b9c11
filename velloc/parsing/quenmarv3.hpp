// Events of the "quenmarv3" boards: big-endian words, header words, windows of one
// block per channel read out plus one closing word, and trailing words. Channel
// and window counts are inferred from the event's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"
#include "velloc/parsing/window_util.hpp"

namespace velloc::parsing::quenmarv3 {

struct Quenmarv3Event : EventLists {
  // The board's header carries none of these; they stay 0.
  std::uint16_t prev_final_window = 0;
  std::uint32_t trigger_time_ns = 0;
  std::uint16_t event_id = 0;
};

// Defaults: channel in bits 10-11, label in bits 1-9, 12-bit samples in bits
// 1-12, three header words, one closing word per window, two footer words.
struct ParamsCache : window_util::WindowSettings {
  std::size_t n_footers = 2;  // "n_footer_words"
  window_util::LengthRule lengths;

  // InvalidParameters for settings that cannot describe an event: an empty
  // channel block, shifts of 16 or more, no footer word, sizes that overflow.
  static common::Result<ParamsCache, ParsingError> from(const Params& params);
};

std::optional<window_util::ChanWinds> get_chan_winds(Bytes bytes, const ParamsCache& cache);
common::Status<ParsingError> test_chanwinds(Bytes bytes, const ParamsCache& cache, std::size_t channels);

common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Result<Quenmarv3Event, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::quenmarv3

namespace velloc::parsing {
using quenmarv3::Quenmarv3Event;
}
