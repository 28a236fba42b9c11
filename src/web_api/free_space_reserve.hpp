// The free space that uploads leave on the output's file system, so that the
// board's events still find room there whatever a client sends.
#pragma once

#include <cstdint>

#include "velloc/acquisition/file_io.hpp"

namespace kestrova_srv::web_api {

// The larger of `bytes` and `percent` of the file system is kept free.
struct FreeSpaceReserve {
  std::uint64_t bytes = std::uint64_t{1} << 30;
  std::uint32_t percent = 5;

  // The bytes kept free on a file system of `space`.
  std::uint64_t of(const velloc::acquisition::file_io::Space& space) const;
  // Whether `more` bytes written to a file system with `space` leave the reserve free.
  bool admits(const velloc::acquisition::file_io::Space& space, std::uint64_t more) const;
};

}  // namespace kestrova_srv::web_api
