// The events that travel from the packager to the storage writer together: one
// byte buffer holding them back to back and the end offset of each, so that a
// batch costs two allocations however many events it holds, and one channel
// send.
//
//   EventBatch batch;
//   batch.add(event_bytes);                 // copied in
//   for (std::size_t i = 0; i < batch.size(); ++i) write(batch[i]);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/item_cost.hpp"

namespace kestrova_srv::workers {

class EventBatch {
 public:
  EventBatch() = default;

  // A batch of the one event, for callers that hand events over singly.
  static EventBatch of(std::span<const std::uint8_t> event) {
    EventBatch batch;
    batch.add(event);
    return batch;
  }

  void add(std::span<const std::uint8_t> event) {
    bytes_.insert(bytes_.end(), event.begin(), event.end());
    ends_.push_back(bytes_.size());
  }

  // Room for `events` events of `bytes` bytes in all, to add without regrowing.
  // It grows geometrically, as adding would: a batch filled chunk by chunk, each
  // reserving for itself, must not copy all it holds at every chunk.
  void reserve(std::size_t events, std::size_t bytes) {
    grow(ends_, events);
    grow(bytes_, bytes);
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The events' bytes together.
  std::size_t byte_size() const { return bytes_.size(); }

  std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::size_t start = i == 0 ? 0 : ends_[i - 1];
    return {bytes_.data() + start, ends_[i] - start};
  }

  // What the batch holds in memory, for a channel's byte cap: its two
  // allocations, each with the heap block around it, and its own object in
  // the queue's slot.
  std::size_t footprint() const {
    return bytes_.capacity() + ends_.capacity() * sizeof(std::size_t) + 2 * runtime::kHeapBlockOverhead +
           sizeof(EventBatch);
  }

 private:
  template <class Vector>
  static void grow(Vector& vector, std::size_t wanted) {
    if (wanted > vector.capacity()) vector.reserve(std::max(wanted, 2 * vector.capacity()));
  }

  std::vector<std::uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

// The cost of a batch as a channel counts it against its byte cap.
inline std::size_t channel_item_cost(const EventBatch& batch) { return batch.footprint(); }
// What a channel that drops a batch counts as lost: its events and their bytes.
inline std::size_t channel_item_bytes(const EventBatch& batch) { return batch.byte_size(); }
inline std::size_t channel_item_events(const EventBatch& batch) { return batch.size(); }

}  // namespace kestrova_srv::workers
