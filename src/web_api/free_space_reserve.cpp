#include "web_api/free_space_reserve.hpp"

#include <algorithm>

namespace kestrova_srv::web_api {

namespace {

constexpr std::uint64_t kLeastReserve = std::uint64_t{1} << 30;
constexpr std::uint64_t kReservePercent = 5;

}  // namespace

std::uint64_t FreeSpaceReserve::of(const velloc::acquisition::file_io::Space& space) const {
  if (bytes) return *bytes;
  return std::max(kLeastReserve, space.total / 100 * kReservePercent);
}

bool FreeSpaceReserve::admits(const velloc::acquisition::file_io::Space& space, std::uint64_t more) const {
  const std::uint64_t kept = of(space);
  return space.available >= kept && space.available - kept >= more;
}

}  // namespace kestrova_srv::web_api
