// Where the files of an acquisition are opened.
//
// Every operation on an acquisition finds its directory once, as a `Directory`
// (an open descriptor), and then opens, makes, renames and removes entries
// below that descriptor alone: a rename of the directory meanwhile cannot make
// one operation read two directories.
//
// A reader given a path finds the directory by that path afresh on every
// operation and follows links wherever they lead, as the machine's own user
// expects. The server holds its output directory open as a `RootDir` and finds
// every acquisition below that descriptor: the kernel refuses any resolution
// that leaves it or meets a link, with no gap between a check and the use, and
// a directory put in the output directory's place later is never seen.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "velloc/acquisition/chunk_io.hpp"
#include "velloc/error.hpp"

namespace velloc::acquisition {

// Opens `path` below the directory open as `directory` (O_CLOEXEC added); an
// invalid Fd (errno kept) when the resolution would leave it (EXDEV) or meets a
// magic link (ELOOP). `resolve` adds further RESOLVE_* rules.
chunk::io::Fd open_beneath(int directory, const char* path, int flags, mode_t mode = 0, std::uint64_t resolve = 0);

// Whether a failure was for want of descriptors or memory (EMFILE, ENFILE,
// ENOMEM): it says nothing about what was to be opened, and must not be
// answered as if the thing were missing.
bool short_of_resources(int error);

// A directory's identity on its file system.
struct DirectoryId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const DirectoryId&) const = default;
};

// One directory as it was found: copies share its descriptor, which stays
// open while any of them lives.
class Directory {
 public:
  // How entries are reached: a reader's directory follows links anywhere; the
  // server's refuses every resolution that leaves the directory.
  enum class Reach : std::uint8_t { FollowLinks, Beneath };

  Directory() = default;  // none
  Directory(chunk::io::Fd fd, Reach reach, std::filesystem::path shown);

  bool valid() const { return fd_ != nullptr; }
  int fd() const { return fd_ ? fd_->get() : -1; }
  Reach reach() const { return reach_; }
  // Where it was found, for messages: below a root, the path relative to it.
  const std::filesystem::path& path() const { return shown_; }
  // The same directory, found now at `shown`.
  Directory shown_as(std::filesystem::path shown) const {
    Directory moved = *this;
    moved.shown_ = std::move(shown);
    return moved;
  }

  // Opens the entry `name` (O_CLOEXEC added); an invalid Fd with errno set.
  chunk::io::Fd open(std::string_view name, int flags, mode_t mode = 0) const;
  // As `open`, from what the kernel holds in memory alone, no link followed
  // and never out of the directory: EAGAIN where the opening would have to
  // wait for the disk.
  chunk::io::Fd open_cached(std::string_view name, int flags) const;
  // The directory `relative` below this one (several components allowed),
  // found without following any link on the way: the error number otherwise
  // (ELOOP for a link, ENOTDIR for anything but a directory).
  common::Result<Directory, int> subdirectory(const std::filesystem::path& relative) const;
  // The same directory opened for reading its entries.
  chunk::io::Fd readable() const;
  // Renames, makes and removes entries, never following a link in their
  // place: 0, or the error number.
  int rename(std::string_view from, std::string_view to) const;
  int unlink(std::string_view name) const;
  int make_directory(std::string_view name, mode_t mode) const;

  std::optional<DirectoryId> id() const;
  // Whether this directory is `ancestor` or lies below it, found by walking up
  // its parent entries: renames anywhere on the way are seen as they are now.
  bool at_or_below(const DirectoryId& ancestor) const;

 private:
  std::shared_ptr<const chunk::io::Fd> fd_;
  Reach reach_ = Reach::FollowLinks;
  std::filesystem::path shown_;
};

class RootDir {
 public:
  // Nothing is opened yet: `hold` opens it, or the first use when the
  // directory appears only later. Once open it is held for good.
  explicit RootDir(std::filesystem::path path) : path_(std::move(path)) {}
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Opens the directory unless it is open: 0, or the error number.
  int hold() const;

  // The directory `relative` below the root ("" or "." for the root itself),
  // found without following any link: the error number otherwise.
  common::Result<Directory, int> directory(const std::filesystem::path& relative) const;
  // Opens `relative` below the directory, no link followed; an invalid Fd
  // (errno kept) when the resolution would leave it (EXDEV), meets a link
  // (ELOOP), or fails.
  chunk::io::Fd open(const std::filesystem::path& relative, int flags, mode_t mode = 0) const;
  // As `open`, from what the kernel holds in memory alone: EAGAIN where the
  // resolution would have to wait for the disk, or the directory itself is
  // not open yet.
  chunk::io::Fd open_cached(const char* relative, int flags) const;

  // The path below the directory that a client's `name` designates, as
  // written, without its "." components. Refused with `InvalidPath`: a NUL, an
  // absolute name, a ".." component, or nothing left (the directory itself).
  static common::Result<std::filesystem::path, AcquisitionError> lexically_below(std::string_view name);

 private:
  int descriptor() const;

  std::filesystem::path path_;
  mutable std::mutex opening_;
  mutable chunk::io::Fd fd_;
  // fd_ once open: it then stays open as long as this, and is read without the lock.
  mutable std::atomic<int> opened_{-1};
};

// How an acquisition's directory is found: by a path, afresh for every
// operation, or as a directory held open.
class Location {
 public:
  Location(std::filesystem::path path) : path_(std::move(path)) {}          // NOLINT: a plain path is a location
  Location(Directory held) : path_(held.path()), held_(std::move(held)) {}  // NOLINT: so is a directory

  // The directory, found once for one operation: the error number otherwise.
  common::Result<Directory, int> directory() const;

  // The path it was found by: relative to the root when held below one.
  const std::filesystem::path& path() const { return path_; }
  bool held() const { return held_.valid(); }

 private:
  std::filesystem::path path_;
  Directory held_;
};

}  // namespace velloc::acquisition
