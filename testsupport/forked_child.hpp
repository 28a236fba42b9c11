// Runs a piece of a test in a child forked from the test process, as a program
// that forks after using the server's pieces does.
//
//   auto status = testsupport::in_forked_child([&] { return used_in_child() ? 0 : 1; });
//   EXPECT_EQ(status, 0);
//
//   testsupport::ForkedChild child([&] { ...; return 0; });   // runs while the test goes on
//   ...
//   EXPECT_EQ(child.wait(), 0);
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "testsupport/eventually.hpp"

namespace testsupport {

// A child may itself wait out kDeadline before it fails: its parent waits longer.
inline constexpr std::chrono::seconds kChildDeadline = 2 * kDeadline;

// The sanitizers of this compiler do not follow a child that its
// multi-threaded parent forked: ThreadSanitizer loses track once the child
// starts threads, and AddressSanitizer's allocator stays locked for good in a
// child forked while a parent thread held one of its locks (the child's threads
// then wait on it for ever). The fork tests are left to the plain builds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kForkedChildrenRun = false;
#else
inline constexpr bool kForkedChildrenRun = true;
#endif

class ForkedChild {
 public:
  // Runs `body` in a forked child, which then ends with std::exit(body()): its
  // static destructors run, as at the normal exit of a program.
  explicit ForkedChild(const std::function<int()>& body) : pid_(::fork()) {
    if (pid_ == 0) std::exit(body());
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  ~ForkedChild() { (void)wait(std::chrono::seconds(0)); }

  // The child's exit status; none when it could not be forked, was killed by a
  // signal, or had not ended within `patience` (it is killed then: a child
  // that hangs fails the test instead of holding it).
  std::optional<int> wait(std::chrono::seconds patience = kChildDeadline) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    for (;;) {
      const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
      if (ended == pid_) break;
      if (ended < 0) return forget();
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        return forget();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  std::optional<int> forget() {
    pid_ = -1;
    return std::nullopt;
  }

  pid_t pid_;
};

// Runs `body` in a forked child and waits for it (see ForkedChild).
inline std::optional<int> in_forked_child(const std::function<int()>& body,
                                          std::chrono::seconds patience = kChildDeadline) {
  return ForkedChild(body).wait(patience);
}

}  // namespace testsupport
