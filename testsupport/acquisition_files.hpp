// Test helpers: acquisitions with known events. Event i holds its index as 8
// little-endian bytes followed by i % 7 filler bytes, so any mix-up of events
// shows in the bytes read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "velloc/acquisition/metadata.hpp"

namespace velloc::acquisition::testing {

inline constexpr const char* kMetadataText =
    "params:\n  model: quenmarv3\n  channels: 1\n  windows: 1\n  samples: 4\nregisters:\n";

inline Metadata basic_metadata() { return std::move(Metadata::try_from(kMetadataText)).value(); }

inline std::vector<std::uint8_t> event_bytes(std::uint64_t index) {
  std::vector<std::uint8_t> bytes(8 + index % 7, 0xEE);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
  return bytes;
}

// Writes chunk `number` of `directory` holding the events first .. first + count - 1.
inline void write_chunk(const std::filesystem::path& directory, std::size_t number, std::uint64_t first,
                        std::size_t count) {
  auto builder = chunk::WriteChunkFileBuilder::with_capacity(1 << 20);
  builder.metadata(kMetadataText);
  auto writer = builder.open(directory, number);
  ASSERT_TRUE(writer.ok()) << writer.error().debug();
  for (std::uint64_t i = first; i < first + count; ++i) ASSERT_TRUE(writer->write(event_bytes(i)).ok());
}

// Chunks 0, 1, ... with the given numbers of events, counted on from event 0.
inline void write_chunks(const std::filesystem::path& directory, const std::vector<std::size_t>& counts) {
  std::uint64_t first = 0;
  for (std::size_t n = 0; n < counts.size(); ++n) {
    write_chunk(directory, n, first, counts[n]);
    first += counts[n];
  }
}

inline Acquisition create_acquisition(const std::filesystem::path& path) {
  auto acquisition = Acquisition::create(path, basic_metadata());
  EXPECT_TRUE(acquisition.ok()) << acquisition.error().debug();
  return std::move(acquisition).value();
}

}  // namespace velloc::acquisition::testing
