// The free space that uploads leave on the output's file system, so that the
// board's events still find room there whatever a client sends.
#pragma once

#include <cstdint>
#include <optional>

#include "velloc/acquisition/file_io.hpp"

namespace kestrova_srv::web_api {

struct FreeSpaceReserve {
  // Bytes kept free; none: the larger of 1 GiB and 5 % of the file system.
  std::optional<std::uint64_t> bytes;

  // The bytes kept free on a file system of `space`.
  std::uint64_t of(const velloc::acquisition::file_io::Space& space) const;
  // Whether `more` bytes written to a file system with `space` leave the reserve free.
  bool admits(const velloc::acquisition::file_io::Space& space, std::uint64_t more) const;
};

}  // namespace kestrova_srv::web_api
