// Free space on a file system, and the share of it kept for the board's events:
// misc-data uploads and the log files leave that much free, so that the events
// still find room on the output's file system whatever clients send or the log
// holds.
#pragma once

#include <cstdint>
#include <system_error>

#include "common/result.hpp"

namespace common {

// What the file system holding an open file has room for: the bytes a writer
// without privileges may still take, and its size.
struct Space {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
common::Result<Space, std::error_code> space_of(int fd);

// The larger of `bytes` and `percent` of the file system is kept free.
struct FreeSpaceReserve {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  std::uint32_t percent = 5;

  // The bytes kept free on a file system of `total` bytes.
  std::uint64_t of(std::uint64_t total) const;
  // Whether `more` bytes written to a file system with `space` leave the reserve free.
  bool admits(const Space& space, std::uint64_t more) const;
  // What may still be written there before the reserve is reached.
  std::uint64_t headroom(const Space& space) const;
};

}  // namespace common
