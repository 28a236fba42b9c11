/*
 * Checks the reserve arithmetic on fixed sizes, and space_of against the file system of the
 * current directory.
 */
#include "common/free_space.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace common {
namespace free_space_test {

TEST(FreeSpaceReserve, KeepsTheLargerOfBytesAndShare) {
  struct Case {
    std::string name;
    FreeSpaceReserve reserve;
    Space space;
    std::uint64_t kept;
    std::uint64_t headroom;
  };
  // Each case gives the reserve, the space, the expected kept bytes and the expected headroom. In
  // "share larger", 10'000 / 100 * 10 = 1000 beats 50 bytes, leaving 2000 - 1000 = 1000.
  const std::vector<Case> cases = {
      {"bytes larger", {.bytes = 500, .percent = 1}, {.available = 2000, .total = 10'000}, 500, 1500},
      {"share larger", {.bytes = 50, .percent = 10}, {.available = 2000, .total = 10'000}, 1000, 1000},
      {"below the reserve", {.bytes = 3000, .percent = 0}, {.available = 2000, .total = 10'000}, 3000, 0},
      {"nothing kept", {.bytes = 0, .percent = 0}, {.available = 2000, .total = 10'000}, 0, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reserve.of(c.space.total), c.kept);
    EXPECT_EQ(c.reserve.headroom(c.space), c.headroom);
    // Exactly the headroom fits and one byte more does not. A zero headroom is excused from the
    // first check, because below the reserve even zero is refused.
    EXPECT_TRUE(c.reserve.admits(c.space, c.headroom) || c.headroom == 0);
    EXPECT_FALSE(c.reserve.admits(c.space, c.headroom + 1));
  }
  // Below the reserve not even nothing fits: an empty upload is refused there too.
  const FreeSpaceReserve reserve{.bytes = 3000, .percent = 0};
  EXPECT_FALSE(reserve.admits({.available = 2000, .total = 10'000}, 0));
}

TEST(SpaceOf, AnswersForAnOpenFileAndNotForAClosedOne) {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto space = space_of(fd);
  ASSERT_TRUE(space.ok()) << space.error().message();
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->total);
  ::close(fd);
  // After close the descriptor is no longer open, so fstatvfs fails and an error comes back.
  EXPECT_FALSE(space_of(fd).ok());
}

}  // namespace free_space_test
}  // namespace common
