// What an item queued in a capped channel costs in memory, and what it
// carries. Apart from the channel itself, so that an item type can state them
// beside its own definition without pulling in the channel's asynchronous
// machinery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrova_srv::runtime {

// Around its bytes a heap block has a header and is rounded up, with the
// allocator's smallest block for the smallest payloads: at most this much.
inline constexpr std::size_t kHeapBlockOverhead = 32;
// What a byte vector costs besides its bytes: its own object in the queue's
// slot and the heap block around its bytes.
inline constexpr std::size_t kByteItemOverhead = sizeof(std::vector<std::uint8_t>) + kHeapBlockOverhead;

// A byte vector: its allocation, not only its size, plus the fixed overhead.
inline std::size_t channel_item_cost(const std::vector<std::uint8_t>& bytes) {
  return bytes.capacity() + kByteItemOverhead;
}

// What a dropped byte vector carried, for the line that reports its drop: its
// bytes, which hold no whole events: such a line counts no events.
inline std::size_t channel_item_bytes(const std::vector<std::uint8_t>& bytes) { return bytes.size(); }

}  // namespace kestrova_srv::runtime
