// Decompression of a gzip-compressed stored item, bounded in size so that a
// small hostile item cannot expand into an unbounded amount of memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "velloc/calibration/buffer.hpp"
#include "velloc/error.hpp"
#include "velloc/event.hpp"

namespace velloc::calibration::gzip {

// Room for a pedestal table at the element bound of pickle_bounds.hpp written
// with protocol 0 texts; the Python reader keeps to the same figure.
inline constexpr std::size_t kMaxDecompressedSize = std::size_t{64} << 20;

// The whole decompressed content. Concatenated gzip members are joined, as
// gzip tools do; anything after the last member that is not a member fails.
common::Result<Buffer, MiscDataError> decompress(Bytes compressed, std::size_t max_size = kMaxDecompressedSize);

}  // namespace velloc::calibration::gzip
