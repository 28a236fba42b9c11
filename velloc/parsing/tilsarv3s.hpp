// Events of the "tilsarv3s" boards: built like the quenmarv3 events, with their
// own settings, a timing word closing every window, and as many channels as the
// event's length shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"
#include "velloc/parsing/window_util.hpp"

namespace velloc::parsing::tilsarv3s {

struct Tilsarv3SEvent : EventLists {
  // The last word of every window, in window order, unmasked.
  std::vector<std::uint16_t> timings;

  const std::vector<std::uint16_t>& window_timings() const { return timings; }
};

// Defaults: channel in bits 8-9, label in bits 0-7, 13-bit samples, three
// header words, one footer word, no words around the blocks of a window.
struct ParamsCache : window_util::WindowSettings {
  std::size_t n_event_footers = 1;   // "n_footer_words"
  std::size_t n_window_footers = 0;  // "n_window_footers"
  window_util::LengthRule lengths;

  // InvalidParameters for settings that cannot describe an event: an empty
  // channel block, shifts of 16 or more, sizes that overflow.
  static common::Result<ParamsCache, ParsingError> from(const Params& params);
};

std::optional<window_util::ChanWinds> get_chan_winds(Bytes bytes, const ParamsCache& cache);
common::Status<ParsingError> test_chanwinds(Bytes bytes, const ParamsCache& cache, std::size_t channels);

// Checks only the byte count; the settings are not consulted.
common::Status<ParsingError> fast_validate(Bytes bytes, const Params& params);
common::Result<Tilsarv3SEvent, ParsingError> parse_into(Bytes bytes, const Params& params);

}  // namespace velloc::parsing::tilsarv3s

namespace velloc::parsing {
using tilsarv3s::Tilsarv3SEvent;
}
