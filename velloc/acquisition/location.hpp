// Where the files of an acquisition are opened. A reader given a path follows
// links wherever they lead, as the machine's own user expects. The server
// holds its output directory open as a `RootDir` instead and opens every file
// of an acquisition below that descriptor: the kernel then refuses any
// resolution that leaves the directory (a link placed by another local user),
// with no gap between a check and the use, and without resolving the path in
// user space on every request.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.hpp"
#include "velloc/acquisition/chunk_io.hpp"
#include "velloc/error.hpp"

namespace velloc::acquisition {

// Opens `path` below the directory open as `directory` (O_CLOEXEC added); an
// invalid Fd (errno kept) when the resolution would leave it (EXDEV) or meets a
// magic link (ELOOP). `resolve` adds further RESOLVE_* rules.
chunk::io::Fd open_beneath(int directory, const char* path, int flags, mode_t mode = 0, std::uint64_t resolve = 0);

class RootDir {
 public:
  // Nothing is opened yet: a directory that appears only later is taken then.
  explicit RootDir(std::filesystem::path path) : path_(std::move(path)) {}
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Opens `relative` below the directory; an invalid Fd (errno kept) when the
  // resolution would leave it (EXDEV), meets a magic link (ELOOP), or fails.
  chunk::io::Fd open(const std::filesystem::path& relative, int flags, mode_t mode = 0) const;
  // As `open`, from what the kernel holds in memory alone: EAGAIN where the
  // resolution would have to wait for the disk, or the directory itself is
  // not open yet.
  chunk::io::Fd open_cached(const char* relative, int flags) const;

  // The path below the directory that a client's `name` designates, without
  // its "." components. Refused with `InvalidPath`: a NUL, an absolute name, a
  // ".." component, or nothing left (the directory itself). A link inside the
  // directory with an absolute target that stays inside is resolved here once,
  // as every later open below the descriptor would refuse it.
  common::Result<std::filesystem::path, AcquisitionError> below(std::string_view name) const;
  // The same path from the name alone, as written, before any link is looked at.
  static common::Result<std::filesystem::path, AcquisitionError> lexically_below(std::string_view name);

 private:
  int descriptor() const;

  std::filesystem::path path_;
  mutable std::mutex opening_;
  mutable chunk::io::Fd fd_;
  // fd_ once open: it then stays open as long as this, and is read without the lock.
  mutable std::atomic<int> opened_{-1};
};

// A directory to open files in: a path, or a path below a RootDir.
class Location {
 public:
  Location(std::filesystem::path path) : path_(std::move(path)) {}  // NOLINT: a plain path is a location
  Location(std::shared_ptr<const RootDir> root, std::filesystem::path relative)
      : root_(std::move(root)), path_(std::move(relative)) {}

  // Opens the entry `name` of the directory (O_CLOEXEC added).
  chunk::io::Fd open(std::string_view name, int flags, mode_t mode = 0) const;
  // Opens the directory itself with O_DIRECTORY added.
  chunk::io::Fd open_directory(int flags) const;
  // Renames the entry `from` to `to` and removes the entry `name`, neither
  // following a link in their place: 0, or the error number.
  int rename(std::string_view from, std::string_view to) const;
  int unlink(std::string_view name) const;

  // The directory's path: relative to the root when below one.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::shared_ptr<const RootDir> root_;
  std::filesystem::path path_;
};

}  // namespace velloc::acquisition
