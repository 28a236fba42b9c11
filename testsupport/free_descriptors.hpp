// Lowers the limit on open descriptors so that exactly `count` more can be
// opened, whatever the process holds already: descriptors take the lowest free
// numbers, so the limit goes just above the `count`-th number not in use. The
// limit is the whole process's: only for tests whose other threads open
// nothing meanwhile. The old limit comes back when it goes.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>

#include <cstddef>

namespace testsupport {

class FreeDescriptors {
 public:
  explicit FreeDescriptors(std::size_t count) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!ok_) return;
    rlim_t limit = 0;
    for (std::size_t free = 0; free < count; ++limit) {
      if (::fcntl(static_cast<int>(limit), F_GETFD) < 0) ++free;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~FreeDescriptors() { lift(); }
  FreeDescriptors(const FreeDescriptors&) = delete;
  FreeDescriptors& operator=(const FreeDescriptors&) = delete;

  bool ok() const { return ok_; }
  void lift() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    ok_ = false;
  }

 private:
  bool ok_ = false;
  rlimit saved_{};
};

}  // namespace testsupport
