// Test helpers: numbered events and what an acquisition holds of them.
//
// Event n carries n as 4 little-endian bytes followed by filler that depends on
// n, so a lost, doubled, reordered or damaged event shows in the bytes read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/eventually.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "workers/storager/writer.hpp"

namespace kestrova_srv::workers::storager::testing {

namespace fs = std::filesystem;

inline Event numbered_event(std::uint32_t n, std::size_t size) {
  Event event(std::max<std::size_t>(size, 4));
  for (std::size_t i = 0; i < event.size(); ++i) event[i] = static_cast<std::uint8_t>(n * 7 + i * 13);
  for (int i = 0; i < 4; ++i) event[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return event;
}

inline std::uint32_t number_of(const Event& event) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{event.at(i)} << (8 * i);
  return n;
}

// Sizes that vary from event to event, small enough for the write buffer.
inline std::size_t small_size(std::uint32_t n) { return 4 + (n * 37) % 300; }

// Every event stored in the acquisition at `dir`, in the order of its chunks.
inline std::vector<Event> stored_events(const fs::path& dir) {
  std::vector<Event> events;
  auto acq = velloc::acquisition::Acquisition::open(dir);
  if (!acq.ok()) return events;
  auto count = acq->len();
  if (!count.ok()) return events;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto event = acq->get(i);
    if (!event.ok()) break;
    events.push_back(std::move(*event));
  }
  return events;
}

inline std::uint64_t stored_count(const fs::path& dir) {
  auto acq = velloc::acquisition::Acquisition::open(dir);
  if (!acq.ok()) return 0;
  auto count = acq->len();
  return count.ok() ? *count : 0;
}

// Whether chunk `n`'s ".bin" ends right after its last event: nothing buffered
// or pre-sized is left.
inline bool cut_back(const fs::path& dir, std::size_t n) {
  auto chunk = velloc::acquisition::chunk::ReadChunkFile::open_with_index(dir, n);
  if (!chunk.ok()) return false;
  auto count = chunk->len();
  if (!count.ok()) return false;
  std::uint64_t end = 0;
  if (*count > 0) {
    auto last = chunk->entry(*count - 1);
    if (!last.ok()) return false;
    end = last->end();
  }
  std::error_code error;
  const auto size = fs::file_size(velloc::acquisition::chunk::bin_path(dir, n), error);
  return !error && (*count == 0 || size == end);
}

inline void expect_chunks_cut_back(const fs::path& dir) {
  for (std::size_t n = 0; fs::exists(velloc::acquisition::chunk::bin_path(dir, n)); ++n)
    EXPECT_TRUE(cut_back(dir, n)) << dir << " chunk " << n;
}

// The numbers of the events, for messages that stay readable.
inline std::vector<std::uint32_t> numbers_of(const std::vector<Event>& events) {
  std::vector<std::uint32_t> numbers;
  for (const Event& event : events) numbers.push_back(event.size() >= 4 ? number_of(event) : 0xFFFF'FFFFu);
  return numbers;
}

// The same events, byte for byte, in the same order.
inline ::testing::AssertionResult same_events(const std::vector<Event>& stored, const std::vector<Event>& expected) {
  const std::size_t common = std::min(stored.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (stored[i] != expected[i])
      return ::testing::AssertionFailure()
             << "event " << i << " differs: stored number " << numbers_of({stored[i]})[0] << " (" << stored[i].size()
             << " bytes), expected " << numbers_of({expected[i]})[0] << " (" << expected[i].size() << " bytes)";
  }
  if (stored.size() != expected.size())
    return ::testing::AssertionFailure() << stored.size() << " events stored, " << expected.size() << " expected";
  return ::testing::AssertionSuccess();
}

// A writer waits on the events channel only once it has discarded what was
// queued before it: events sent from then on are its to write.
inline bool writer_waiting(const runtime::Receiver<EventBatch>& events) {
  return testsupport::eventually([&] { return events.stats().waiting > 0; });
}

inline void send_event(const runtime::Sender<EventBatch>& tx, const Event& event) { tx.send(EventBatch::of(event)); }

// Each event in a batch of its own.
inline void send_numbered(const runtime::Sender<EventBatch>& tx, std::uint32_t first, std::uint32_t count,
                          std::vector<Event>& sent) {
  for (std::uint32_t n = first; n < first + count; ++n) {
    sent.push_back(numbered_event(n, small_size(n)));
    send_event(tx, sent.back());
  }
}

// The events in one batch.
inline void send_numbered_batch(const runtime::Sender<EventBatch>& tx, std::uint32_t first, std::uint32_t count,
                                std::vector<Event>& sent) {
  EventBatch batch;
  for (std::uint32_t n = first; n < first + count; ++n) {
    sent.push_back(numbered_event(n, small_size(n)));
    batch.add(sent.back());
  }
  tx.send(std::move(batch));
}

}  // namespace kestrova_srv::workers::storager::testing
