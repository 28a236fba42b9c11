/*
 * Reads a file system's free and total bytes through an open descriptor and measures them against
 * the reserve.
 */
#include "common/free_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

namespace common {

common::Result<Space, std::error_code> space_of(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return common::Err{std::error_code(errno != 0 ? errno : EIO, std::generic_category())};
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return Space{static_cast<std::uint64_t>(st.f_bavail) * unit, static_cast<std::uint64_t>(st.f_blocks) * unit};
}

// Dividing before multiplying keeps total * percent from overflowing: 10'000 bytes at 10 percent
// keep 1000.
std::uint64_t FreeSpaceReserve::of(std::uint64_t total) const { return std::max(bytes, total / 100 * percent); }

std::uint64_t FreeSpaceReserve::headroom(const Space& space) const {
  const std::uint64_t kept = of(space.total);
  return space.available > kept ? space.available - kept : 0;
}

bool FreeSpaceReserve::admits(const Space& space, std::uint64_t more) const {
  const std::uint64_t kept = of(space.total);
  // available >= kept is tested first so the subtraction cannot wrap. Below the reserve, even zero
  // bytes are refused.
  return space.available >= kept && space.available - kept >= more;
}

}  // namespace common
