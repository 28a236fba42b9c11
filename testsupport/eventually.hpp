// Condition waits for tests, all with one deadline: generous, so that only a
// fault makes a test wait that long, and then the test fails instead of hanging.
//
//   ASSERT_TRUE(testsupport::eventually([&] { return worker.answers().len() == 3; }));
//   EXPECT_EQ(done.wait_for(testsupport::kDeadline), std::future_status::ready);
//
// A coroutine that must leave its threads free while it waits uses
// `eventually_async` (testsupport/eventually_async.hpp).
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::seconds kDeadline{30};

// How often a condition is asked again.
inline constexpr std::chrono::milliseconds kPollPeriod{1};

// Whether `done()` held before the deadline passed.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollPeriod);
  }
  return true;
}

}  // namespace testsupport
