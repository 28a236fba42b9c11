// The raw stream's items: chunks of the board's bytes, and two marks between
// them, where a link ends and where chunks were dropped at the channel's cap
// (a gap). Each item says which it is.
//
// The board readers pour the board's bytes into the raw stream chunk by chunk,
// never an empty chunk (a read that brought nothing is not forwarded). The
// marks, in stream order:
// - the end of a link: every byte before it came over the link that ended,
//   every byte after it over a later one. The package worker ends the
//   unfinished package there, so that bytes of two links never join in one
//   package.
// - a gap: chunks were dropped between the bytes before it and the bytes after
//   it (the channel puts it before the first item that passes after a drop,
//   see ChannelLimit::gap_mark). The package worker drops the package the gap
//   cut, so that no event is stored with its middle missing, nor the tail of
//   an event whose head was lost as an event of its own.
// A chunk carries the time its link received it (the steady clock, read by
// the reader once per read call), so that what cuts the stream by pauses of
// the board reads them from when the bytes came, not from when it got to them.
// A mark holds no bytes and allocates nothing; the channel never drops one at
// its cap (channel_item_is_mark), so that a link's end is never lost, whatever
// room is left. A loop that appends chunks to its buffer appends nothing for
// either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/item_cost.hpp"

namespace kestrova_srv::runtime {

class RawItem {
 public:
  enum class Kind : std::uint8_t { Chunk, LinkEnd, Gap };
  using Clock = std::chrono::steady_clock;

  // A chunk of the board's bytes received at `arrival`.
  RawItem(std::vector<std::uint8_t> bytes, Clock::time_point arrival) noexcept
      : bytes_(std::move(bytes)), arrival_(arrival) {}
  // A chunk received now; implicit, so that a chunk is sent as it is.
  RawItem(std::vector<std::uint8_t> bytes) noexcept : RawItem(std::move(bytes), Clock::now()) {}

  static RawItem link_end() noexcept { return RawItem(Kind::LinkEnd); }
  static RawItem gap() noexcept { return RawItem(Kind::Gap); }

  Kind kind() const noexcept { return kind_; }
  bool is_mark() const noexcept { return kind_ != Kind::Chunk; }
  // The chunk's bytes; a mark has none.
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  // When the link received the chunk; a mark has no time.
  Clock::time_point arrival() const noexcept { return arrival_; }

  // The same part of the stream: kind and bytes; when it came is not compared.
  bool operator==(const RawItem& other) const noexcept { return kind_ == other.kind_ && bytes_ == other.bytes_; }

 private:
  explicit RawItem(Kind kind) noexcept : kind_(kind) {}

  std::vector<std::uint8_t> bytes_;
  Clock::time_point arrival_{};
  Kind kind_ = Kind::Chunk;
};

// Moved through the stream once per chunk: no larger than a vector, its time and its kind.
static_assert(sizeof(RawItem) <=
              sizeof(std::vector<std::uint8_t>) + sizeof(RawItem::Clock::time_point) + alignof(std::vector<std::uint8_t>));

inline RawItem link_end_mark() noexcept { return RawItem::link_end(); }
inline RawItem gap_mark() noexcept { return RawItem::gap(); }

// What a raw item costs besides its bytes: its own object in the queue's slot
// and the heap block around its bytes.
inline constexpr std::size_t kRawItemOverhead = sizeof(RawItem) + kHeapBlockOverhead;

// As a byte vector's (item_cost.hpp): its allocation plus the fixed overhead.
inline std::size_t channel_item_cost(const RawItem& item) noexcept {
  return item.bytes().capacity() + kRawItemOverhead;
}
// A chunk's bytes, not yet cut into events: a line of its drops counts no events.
inline std::size_t channel_item_bytes(const RawItem& item) noexcept { return item.bytes().size(); }
// The channel passes a mark past its cap: it costs a slot and carries what
// whoever reads the stream must not miss.
inline bool channel_item_is_mark(const RawItem& item) noexcept { return item.is_mark(); }

}  // namespace kestrova_srv::runtime
