#include "testsupport/free_port.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "testsupport/forked_child.hpp"

namespace testsupport {
namespace free_port_test {

constexpr int kPorts = 50;

std::vector<std::uint16_t> take(int count) {
  std::vector<std::uint16_t> taken;
  for (int i = 0; i < count; ++i) taken.push_back(free_port());
  return taken;
}

// What the kernel picks never meets what free_port hands out: the C++ tests'
// servers on port 0 and every client run beside the servers of free ports.
TEST(FreePort, PortsLieOutsideTheKernelsPicksAndAreClaimed) {
  const auto [low, high] = ephemeral_range();
  const auto candidates = port_candidates();
  ASSERT_FALSE(candidates.empty());
  EXPECT_TRUE(std::none_of(candidates.begin(), candidates.end(), [&](auto p) { return p >= low && p <= high; }));

  const auto taken = take(kPorts);
  EXPECT_EQ(std::set<std::uint16_t>(taken.begin(), taken.end()).size(), taken.size());
  for (const std::uint16_t port : taken) {
    SCOPED_TRACE(port);
    EXPECT_TRUE(port < low || port > high);
    EXPECT_TRUE(port_claimed(port));
  }
}

// Test processes that take ports at the same time never get the same one: a
// child takes ports while its parent holds some and takes more.
TEST(FreePort, ProcessesTakingPortsAtOnceGetDifferentOnes) {
  if (!kForkedChildrenRun) GTEST_SKIP() << "no forked children under the sanitizers";
  const auto before = take(kPorts);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ForkedChild child([&] {
    const auto theirs = take(kPorts);
    const auto bytes = static_cast<ssize_t>(theirs.size() * sizeof theirs[0]);
    return ::write(pipe_ends[1], theirs.data(), static_cast<std::size_t>(bytes)) == bytes ? 0 : 1;
  });
  const auto after = take(kPorts);
  std::vector<std::uint16_t> theirs(kPorts);
  const auto bytes = static_cast<ssize_t>(theirs.size() * sizeof theirs[0]);
  EXPECT_EQ(::read(pipe_ends[0], theirs.data(), static_cast<std::size_t>(bytes)), bytes);
  EXPECT_EQ(child.wait(), 0);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);

  std::set<std::uint16_t> all(before.begin(), before.end());
  all.insert(after.begin(), after.end());
  all.insert(theirs.begin(), theirs.end());
  EXPECT_EQ(all.size(), 3u * kPorts);
}

}  // namespace free_port_test
}  // namespace testsupport
