// The raw stream's one mark besides the board's bytes: where a link ends.
//
// The board readers pour the board's bytes into the raw stream chunk by chunk,
// never an empty chunk (a read that brought nothing is not forwarded). An
// empty chunk marks the end of a link, in stream order: every byte before it
// came over the link that ended, every byte after it over a later one. The
// package worker ends the unfinished package there, so that bytes of two links
// never join in one package. The mark needs no allocation, and a loop that
// appends chunks to its buffer appends nothing for it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrova_srv::runtime {

inline std::vector<std::uint8_t> link_end_mark() { return {}; }

inline bool is_link_end(std::span<const std::uint8_t> chunk) { return chunk.empty(); }

}  // namespace kestrova_srv::runtime
