// The channel block of the little-endian layouts (dorvel, skellan): a header word
// naming the channel and the first window, the complemented samples of all
// windows of that channel, then footer words. Window labels are not stored; they
// count up from the first window and wrap at the number of windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"
#include "velloc/parsing/field_mask.hpp"
#include "velloc/parsing/params_lookup.hpp"

namespace velloc::parsing::channel_block_util {

struct BlockFormat {
  std::size_t windows = 0;
  std::size_t samples = 0;
  std::uint16_t data_bitmask = 0x03FF;
  util::Field channel{0xFF00, 8};
  util::Field first_window{0x00FF, 0};
  std::size_t n_window_headers = 1;
  std::size_t n_window_footers = 1;
  // Derived: windows x samples, and the words of one block (the channel stride).
  std::size_t sample_words = 0;
  std::size_t stride = 0;
};

// Reads the block settings that both layouts share. Settings that
// cannot describe a block (a shift of 16 or more, more windows than a 16-bit
// label counts, windows without samples, an empty or overflowing stride) give
// `InvalidParameters`.
common::Result<BlockFormat, ParsingError> read_block_format(const util::Settings& settings);

// The bytes of `blocks` blocks framed by header and footer bytes; nothing when
// the sum does not fit a size.
std::optional<std::size_t> framed_bytes(std::size_t blocks, const BlockFormat& format, std::size_t header_bytes,
                                        std::size_t footer_bytes);

// Decodes `count` consecutive blocks from `first` (all readable). Each block's
// samples and labels are appended to channel `channel_base` + the channel its
// header names; a channel at or above the event's channel count (or beyond any
// size) gives InvalidChannel.
common::Status<ParsingError> append_blocks(const std::uint8_t* first, std::size_t count, const BlockFormat& format,
                                           std::size_t channel_base, EventLists& event);

}  // namespace velloc::parsing::channel_block_util
