// Lowers the file-size limit of the process so that writes past it fail part-way,
// as on a full disk. SIGXFSZ is ignored so the writes return EFBIG instead. The
// limit is the whole process's: only for tests whose other threads write nothing.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace testsupport {

class FileSizeLimit {
 public:
  FileSizeLimit() {
    ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    lift();
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool set(rlim_t bytes) {
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    return ok_ && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  void lift() {
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &saved_);
  }

 private:
  bool ok_ = false;
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace testsupport
