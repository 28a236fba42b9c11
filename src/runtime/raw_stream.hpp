// The raw stream's two marks besides the board's bytes: where a link ends, and
// where chunks were dropped at the channel's cap (a gap).
//
// The board readers pour the board's bytes into the raw stream chunk by chunk,
// never an empty chunk (a read that brought nothing is not forwarded). An
// empty chunk is a mark, in stream order:
// - the end of a link: every byte before it came over the link that ended,
//   every byte after it over a later one. The package worker ends the
//   unfinished package there, so that bytes of two links never join in one
//   package.
// - a gap: chunks were dropped between the bytes before it and the bytes after
//   it (the channel puts it before the first chunk that passes after a drop,
//   see ChannelLimit::gap_mark). The package worker drops the package the gap
//   cut, so that no event is stored with its middle missing, nor the tail of
//   an event whose head was lost as an event of its own.
// The two are told apart by their allocation: the link's end has none, so it
// costs nothing to make; a gap holds one byte of capacity, made once per gap,
// never for a chunk that passes. Both are moved, never copied, on their way
// (a copy would lose the capacity). A loop that appends chunks to its buffer
// appends nothing for either.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrova_srv::runtime {

inline std::vector<std::uint8_t> link_end_mark() { return {}; }

inline std::vector<std::uint8_t> gap_mark() {
  std::vector<std::uint8_t> mark;
  mark.reserve(1);
  return mark;
}

inline bool is_link_end(const std::vector<std::uint8_t>& chunk) { return chunk.empty() && chunk.capacity() == 0; }

inline bool is_gap(const std::vector<std::uint8_t>& chunk) { return chunk.empty() && chunk.capacity() > 0; }

}  // namespace kestrova_srv::runtime
