// File-level helpers of the chunk writer and reader: an owning descriptor,
// positioned reads and writes that never move a file position (readers and the
// writer never depend on a shared offset), and page-aligned memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

namespace velloc::acquisition::chunk::io {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to a new owner.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Opens with O_CLOEXEC added; an invalid Fd on failure (errno is kept).
Fd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// The file's current size, or -1 when it cannot be asked.
std::int64_t file_size(int fd);

}  // namespace velloc::acquisition::chunk::io

namespace velloc::acquisition {
class Directory;
}

namespace velloc::acquisition::chunk::io {

// What lies at the entry `name` of `directory`, as far as a chunk writer cares;
// a link there is NotAFile, whatever it leads to, and so is an empty file with
// more than one name (hard-linked from elsewhere).
enum class Presence { Missing, EmptyFile, FileWithData, NotAFile, Unknown };
Presence presence(const Directory& directory, std::string_view name);

// Writes all of `data` at `offset`, retrying short writes and EINTR. Returns the
// number of bytes written; less than `size` means the last attempt failed.
std::size_t pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset);

// Reads up to `size` bytes at `offset`, retrying short reads and EINTR. Returns the
// number of bytes read (short at end of file), or -1 on an I/O error.
std::int64_t pread_all(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset);

// Whether a read may wait for the disk. A thread that serves many clients
// refuses: it reads only what the page cache holds and leaves the rest to a
// thread that may wait.
enum class Waiting : std::uint8_t { Allowed, Refused };

// As pread_all with Waiting::Allowed. With Waiting::Refused, one read of what
// the page cache holds: possibly short, and -1 with EAGAIN when none of it is there.
std::int64_t pread_with(Waiting waiting, int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset);

bool set_length(int fd, std::uint64_t length);

inline constexpr std::size_t kPage = 4096;
inline constexpr std::size_t kHugePage = 2u << 20;

// Memory for a buffer that every byte is copied into and out of again: aligned
// to and rounded up to a huge page, backed by one where the system allows (the
// copies then need one TLB entry instead of hundreds), and present from the
// start, so filling it takes no page faults, which cost more than the copy.
class PageBytes {
 public:
  PageBytes() = default;
  explicit PageBytes(std::size_t size);
  PageBytes(PageBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBytes& operator=(PageBytes&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PageBytes(const PageBytes&) = delete;
  PageBytes& operator=(const PageBytes&) = delete;
  ~PageBytes() { release(); }

  std::uint8_t* get() const { return data_; }

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velloc::acquisition::chunk::io
