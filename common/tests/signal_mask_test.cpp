/*
 * Checks that while an AsyncSignalsBlocked guard lives, a thread started meanwhile inherits a mask
 * that blocks the asynchronous signals but not the fault signals, and that the guard's end reopens
 * them for the calling thread.
 */
#include "common/signal_mask.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>
#include <vector>

namespace common {
namespace signal_mask_test {

// With a null new set, pthread_sigmask changes nothing and only reports the calling thread's
// current mask.
bool blocked_here(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(AsyncSignalsBlocked, ThreadsStartedMeanwhileInheritTheMask) {
  // SIGINT must be open to begin with, or the final check would prove nothing.
  ASSERT_FALSE(blocked_here(SIGINT));
  std::vector<int> blocked_in_thread, open_in_thread;
  {
    AsyncSignalsBlocked blocked;
    // The new thread inherits its mask from this one at creation, so it sees what the guard set.
    std::thread([&] {
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGCHLD, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        (blocked_here(sig) ? blocked_in_thread : open_in_thread).push_back(sig);
    }).join();
  }
  EXPECT_EQ(blocked_in_thread, (std::vector<int>{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGCHLD}));
  EXPECT_EQ(open_in_thread, (std::vector<int>{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}));
  EXPECT_FALSE(blocked_here(SIGINT));
}

}  // namespace signal_mask_test
}  // namespace common
