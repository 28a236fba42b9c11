#include "velloc/acquisition/chunk_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "velloc/acquisition/location.hpp"

namespace velloc::acquisition::chunk::io {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

std::int64_t file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

Presence presence(const Directory& directory, std::string_view name) {
  const Fd found = directory.open(name, O_PATH | O_NOFOLLOW);
  if (!found.valid()) return errno == ENOENT ? Presence::Missing : Presence::Unknown;
  struct stat st {};
  if (::fstat(found.get(), &st) != 0) return Presence::Unknown;
  if (!S_ISREG(st.st_mode)) return Presence::NotAFile;
  if (st.st_size > 0) return Presence::FileWithData;
  // Another name of the same file (a hard link from elsewhere) makes it no
  // chunk file of its own: writing it would change the file behind that name.
  return st.st_nlink == 1 ? Presence::EmptyFile : Presence::NotAFile;
}

std::size_t pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::int64_t pread_all(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

std::int64_t pread_with(Waiting waiting, int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  if (waiting == Waiting::Allowed) return pread_all(fd, data, size, offset);
  iovec piece{data, size};
  ssize_t n;
  do {
    n = ::preadv2(fd, &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool set_length(int fd, std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

PageBytes::PageBytes(std::size_t size) {
  // Mapped with one extra huge page so that a huge-page-aligned range of the
  // rounded-up size can be cut out of it; the rest is returned at once.
  size_ = (std::max<std::size_t>(size, 1) + kHugePage - 1) / kHugePage * kHugePage;
  void* mapped = ::mmap(nullptr, size_ + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(mapped);
  const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(start) % kHugePage) % kHugePage;
  if (lead > 0) ::munmap(start, lead);
  ::munmap(start + lead + size_, kHugePage - lead);
  data_ = start + lead;

  // Both are hints: without huge pages the memory is still usable, and pages
  // that are not populated now are faulted in on first use.
  ::madvise(data_, size_, MADV_HUGEPAGE);
  if (::madvise(data_, size_, MADV_POPULATE_WRITE) != 0) std::memset(data_, 0, size_);
}

void PageBytes::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
}

}  // namespace velloc::acquisition::chunk::io
