// Runs a read that must not block on a FIFO placed in the way of a file it
// opens: should it block, the test fails, and the FIFOs are then opened for
// writing until the read gives up, so that the test run goes on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>

#include "testsupport/eventually.hpp"

namespace testsupport {

inline void expect_no_block(const std::function<void()>& read, const std::vector<std::filesystem::path>& fifos) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(kDeadline) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "blocked on a FIFO";
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    for (const std::filesystem::path& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  done.get();
}

}  // namespace testsupport
