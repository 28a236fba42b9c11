// Events made of whole windows, each holding one block per channel read out, whose
// channel and window counts are not stored but inferred from the event's length.
// The length rule and the block cutting differ per layout only in their settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"
#include "velloc/parsing/field_mask.hpp"
#include "velloc/parsing/params_lookup.hpp"

namespace velloc::parsing::window_util {

struct ChanWinds {
  std::size_t channels = 0;
  std::size_t windows = 0;
  bool operator==(const ChanWinds&) const = default;
};

// The lengths a board may send: for w in 1 .. windows - 1 and c in 1 .. channels,
// 2 * (fixed_words + w * (c * step + per_window)) bytes mean c channels, w windows.
struct LengthRule {
  std::size_t channels = 0;
  std::size_t windows = 0;
  std::size_t step = 1;  // words of one channel block, at least 1
  std::size_t per_window = 0;
  std::size_t fixed_words = 0;
};

// How the event's words are cut: header words, then windows of C blocks of
// `step` words followed by `n_window_headers` words.
struct WindowShape {
  std::size_t n_event_headers = 0;
  std::size_t n_window_headers = 0;
  std::size_t step = 1;  // at least 1
  util::Field channel;
  util::Field label;
  util::Field sample;
};

// The settings both families read under the same keys ("n_channel_headers",
// "chanmask", "chan_shift", "windmask", "datamask", "n_event_headers",
// "n_window_headers", "n_last_bits"); only their defaults differ.
struct WindowSettings {
  std::size_t channels = 0;
  std::size_t windows = 0;
  std::size_t samples = 0;
  std::uint16_t channel_mask = 0;
  std::uint16_t channel_shift = 0;
  std::uint16_t window_mask = 0;
  std::uint16_t data_mask = 0;
  std::size_t n_event_headers = 0;
  std::size_t n_window_headers = 0;
  std::size_t n_last_bits = 0;
  // `samples` + "n_channel_headers": the words of one channel block.
  std::size_t channel_step_size = 0;
  WindowShape shape;
};

// The default of each shared key.
struct WindowDefaults {
  std::uint16_t channel_mask = 0;
  std::uint16_t channel_shift = 0;
  std::uint16_t window_mask = 0;
  std::uint16_t data_mask = 0;
  std::size_t n_event_headers = 0;
  std::size_t n_window_headers = 0;
  std::size_t n_last_bits = 0;
  std::size_t n_channel_headers = 1;
};

// Reads the shared settings. InvalidParameters for an empty or overflowing
// channel block and for shifts of 16 or more.
common::Result<WindowSettings, ParsingError> read_window_settings(const util::Settings& settings,
                                                                  const WindowDefaults& defaults);

// The pair of `rule` with the most channels, at most `max_channels`, whose length
// is `byte_count`. Solved per channel count, so the cost follows the channel
// count and not the window count.
std::optional<ChanWinds> next_candidate(const LengthRule& rule, std::size_t byte_count, std::size_t max_channels);

// Ok when the first (up to) three windows, cut for `channels` blocks, each carry
// one window label in all their blocks; UnexpectedLength when not even one window
// fits, InvalidWindow when labels differ.
common::Status<ParsingError> test_chanwinds(Bytes bytes, const WindowShape& shape, std::size_t channels);

// The inferred pair: the only candidate of the length untested, otherwise the
// first (most channels) that passes the window test.
std::optional<ChanWinds> get_chan_winds(Bytes bytes, const LengthRule& rule, const WindowShape& shape);

// The inferred pair and the words of one of its windows; UnexpectedLength when
// the length fits no pair.
struct Inferred {
  ChanWinds pair;
  std::size_t window_words = 0;
};
common::Result<Inferred, ParsingError> infer(Bytes bytes, const LengthRule& rule, const WindowShape& shape);

// The words of one window for `channels` blocks; nothing on overflow.
std::optional<std::size_t> window_words(const WindowShape& shape, std::size_t channels);

// Decodes the whole windows of `window_words` words found in `area_words` words
// from word `first_word` on (which the caller has checked lie within `bytes`):
// every block's label and samples go to the channel its header names, which must
// be below event.samples.size() (else InvalidChannel). When `last_words` is given,
// each window's last word is appended to it.
common::Status<ParsingError> decode_windows(Bytes bytes, std::size_t first_word, std::size_t area_words,
                                            std::size_t window_words, const WindowShape& shape, EventLists& event,
                                            std::vector<std::uint16_t>* last_words);

}  // namespace velloc::parsing::window_util
