/*
 * Streams a byte range of an open file into a reply. Each read_some first reads at the current
 * offset with waiting refused, and only when the file system says the read would wait is it
 * repeated on the blocking pool. Files on tmpfs or ramfs are read with waiting allowed straight
 * away. offset_ and sent_ advance together, so read_some returns 0 once the range's length has
 * been sent.
 */
#include "web_api/file_reply.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <utility>

#include "runtime/run_blocking.hpp"

namespace kestrova_srv::web_api {

using velloc::acquisition::chunk::io::pread_with;
using velloc::acquisition::chunk::io::Waiting;

namespace {

// What a read gave: its bytes, or -1 and the error number taken right after it.
struct Read {
  std::int64_t bytes = 0;
  int error = 0;
};

Read read_at(Waiting waiting, int fd, std::span<char> into, std::uint64_t offset) {
  // errno is captured in the same call, before any later call can overwrite it.
  const std::int64_t n = pread_with(waiting, fd, reinterpret_cast<std::uint8_t*>(into.data()), into.size(), offset);
  return {n, n < 0 ? errno : 0};
}

// EOPNOTSUPP: the file system cannot tell whether a read would wait.
bool must_wait(const Read& read) { return read.bytes < 0 && (read.error == EAGAIN || read.error == EOPNOTSUPP); }

bool in_memory(int fd) {
  struct statfs st {};
  // A failed fstatfs counts as not in memory, so reads take the refusing path first.
  if (::fstatfs(fd, &st) != 0) return false;
  // Memory-backed file systems hold no disk to wait on, so reading in place cannot stall an io
  // thread.
  return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

}  // namespace

FileReply::FileReply(velloc::acquisition::file_io::RegularFile file, http::DescriptorHold hold)
    : FileReply(std::move(file.fd), 0, file.size, std::move(hold)) {}

FileReply::FileReply(velloc::acquisition::chunk::io::Fd fd, std::uint64_t offset, std::uint64_t length,
                     http::DescriptorHold hold)
    : hold_(std::move(hold)), fd_(std::move(fd)), size_(length), offset_(offset), in_memory_(in_memory(fd_.get())) {}

boost::asio::awaitable<common::Result<std::size_t, std::error_code>> FileReply::read_some(std::span<char> into) {
  // Never past the range. For example, size 1000, sent 900 and a 4096-byte buffer give a 100-byte
  // read.
  into = into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - sent_)));
  // 0 once the range is fully sent, or for an empty buffer.
  if (into.empty()) co_return std::size_t{0};
  Read read = read_at(in_memory_ ? Waiting::Allowed : Waiting::Refused, fd_.get(), into, offset_);
  if (must_wait(read)) {
    try {
      // The job captures the descriptor, buffer and offset by value; the buffer still points at
      // the caller's memory, which must outlive the await.
      auto job = [fd = fd_.get(), into, offset = offset_] { return read_at(Waiting::Allowed, fd, into, offset); };
      read = co_await runtime::run_blocking(std::move(job));
    } catch (const boost::system::system_error&) {
      read = {-1, ECANCELED};  // the pool has gone: the process is ending
    }
  }
  // On error, offset_ and sent_ are unchanged, so a later call rereads the same place.
  if (read.bytes < 0) co_return common::Err{std::error_code(read.error, std::generic_category())};
  // A short read advances by what it gave. A read of 0 bytes before the length is reached returns
  // 0 with nothing advanced.
  offset_ += static_cast<std::uint64_t>(read.bytes);
  sent_ += static_cast<std::uint64_t>(read.bytes);
  co_return static_cast<std::size_t>(read.bytes);
}

}  // namespace kestrova_srv::web_api
