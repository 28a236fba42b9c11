/*
 * Works out the bytes kept free on a file system and whether a write still leaves them.
 */
#include "web_api/free_space_reserve.hpp"

#include <algorithm>

namespace kestrova_srv::web_api {

std::uint64_t FreeSpaceReserve::of(const velloc::acquisition::file_io::Space& space) const {
  return std::max(bytes, space.total / 100 * percent);
}

bool FreeSpaceReserve::admits(const velloc::acquisition::file_io::Space& space, std::uint64_t more) const {
  const std::uint64_t kept = of(space);
  // Testing available >= kept first keeps the unsigned subtraction from wrapping.
  return space.available >= kept && space.available - kept >= more;
}

}  // namespace kestrova_srv::web_api
