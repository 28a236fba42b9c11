// A file system of its own, a few MiB large, for tests of what the code does
// when the disk is full: a tmpfs mounted on a fresh directory and unmounted
// with everything in it. Mounting needs the right to mount (root in CI); a test
// skips where it is missing.
//
//   testsupport::SmallTmpfs fs(8 << 20);
//   if (!fs.mounted()) GTEST_SKIP() << fs.why();
//   fs.fill(0);          // a ballast file takes all the free space
//   ...
//   fs.release();        // the ballast goes: the space is back
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/temp_dir.hpp"

namespace testsupport {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return dir_.path() / rest; }

  // Bytes that a file may still take.
  std::size_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(dir_.path().c_str(), &st) != 0) return 0;
    return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
  }

  // Writes a ballast file (another one on every call) until at most `leave`
  // bytes are free; whether it got there.
  bool fill(std::size_t leave) {
    const std::string name = (dir_.path() / (".ballast" + std::to_string(ballast_++))).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(64 << 10, 'b');
    bool ok = true;
    for (std::size_t free = free_bytes(); ok && free > leave; free = free_bytes()) {
      const std::size_t want = std::min(block.size(), free - leave);
      ok = ::write(fd, block.data(), want) > 0;
    }
    ::close(fd);
    return free_bytes() <= leave;
  }

  // Removes every ballast file.
  void release() {
    for (int i = 0; i < ballast_; ++i) ::unlink((dir_.path() / (".ballast" + std::to_string(i))).c_str());
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
  int ballast_ = 0;
};

}  // namespace testsupport
