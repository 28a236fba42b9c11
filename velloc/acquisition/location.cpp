/*
 * Opens, makes, renames and removes entries relative to directory descriptors for Directory,
 * RootDir and Location. open_beneath wraps openat2 with RESOLVE_BENEATH and no magic links,
 * retrying interrupted or raced resolutions. A Directory sends each entry operation to its shared
 * descriptor, through open_beneath or plain openat depending on its Reach. RootDir opens its
 * directory on first use under a mutex and publishes the descriptor through an atomic, so later
 * calls skip the lock and open_cached can read it without waiting. Location either returns the
 * Directory it holds or opens its path afresh, following links.
 */
#include "velloc/acquisition/location.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velloc::acquisition {
namespace {

using chunk::io::Fd;

// The kernel asks for a retry when a rename elsewhere raced the resolution.
constexpr int kRaceRetries = 8;
// Parent entries walked up at most: deeper than any path the kernel resolves.
constexpr int kMaxDepth = 4096;

// "." stands for the directory itself where an empty relative path would not open.
const char* relative_text(const std::filesystem::path& relative) { return relative.empty() ? "." : relative.c_str(); }

// Device and inode of the open descriptor; nothing when fstat fails, which id() passes on and
// at_or_below treats as a negative answer.
std::optional<DirectoryId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirectoryId{st.st_dev, st.st_ino};
}

// 0 when `done` is, else the error number.
int status(int done) { return done == 0 ? 0 : errno; }

}  // namespace

Fd open_beneath(int directory, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a nonzero mode unless O_CREAT or O_TMPFILE is set, so any mode given with
  // other flags is dropped here.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  long fd = -1;
  // At most kRaceRetries attempts; when all fail, fd stays -1 and the errno of the last attempt is
  // what the caller sees.
  for (int attempt = 0; attempt < kRaceRetries; ++attempt) {
    fd = ::syscall(SYS_openat2, directory, path, &how, sizeof how);
    if (fd >= 0) break;
    // EAGAIN asks for a retry after a rename raced the resolution, except under
    // RESOLVE_CACHED, where it means that the resolution would wait for the disk.
    const bool retry = errno == EINTR || (errno == EAGAIN && (resolve & RESOLVE_CACHED) == 0);
    if (!retry) break;
  }
  return Fd(static_cast<int>(fd));
}

bool short_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// ---- Directory ---------------------------------------------------------------

Directory::Directory(Fd fd, Reach reach, std::filesystem::path shown)
    : fd_(fd.valid() ? std::make_shared<const Fd>(std::move(fd)) : nullptr), reach_(reach), shown_(std::move(shown)) {}

Fd Directory::open(std::string_view name, int flags, mode_t mode) const {
  const std::string entry(name);
  // A Beneath directory still follows links that stay inside it, since no RESOLVE_NO_SYMLINKS is
  // added here; a FollowLinks directory uses plain openat and retries only on EINTR.
  if (reach_ == Reach::Beneath) return open_beneath(fd(), entry.c_str(), flags, mode);
  int opened;
  do {
    opened = ::openat(fd(), entry.c_str(), flags | O_CLOEXEC, mode);
  } while (opened < 0 && errno == EINTR);
  return Fd(opened);
}

Fd Directory::open_cached(std::string_view name, int flags) const {
  const std::string entry(name);
  // Unlike open, a link anywhere on the way fails with ELOOP here even when it stays inside the
  // directory.
  return open_beneath(fd(), entry.c_str(), flags, 0, RESOLVE_CACHED | RESOLVE_NO_SYMLINKS);
}

common::Result<Directory, int> Directory::subdirectory(const std::filesystem::path& relative) const {
  // An empty relative becomes ".", which reopens this same directory; the result keeps this one's
  // Reach and, for an empty relative, its shown path.
  Fd found = open_beneath(fd(), relative_text(relative), O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
  if (!found.valid()) return common::Err{errno};
  return Directory(std::move(found), reach_, relative.empty() ? shown_ : shown_ / relative);
}

// The held descriptor is O_PATH and cannot list entries, so "." is reopened for reading.
Fd Directory::readable() const { return open_beneath(fd(), ".", O_RDONLY | O_DIRECTORY); }

int Directory::rename(std::string_view from, std::string_view to) const {
  const std::string source(from);
  const std::string target(to);
  return status(::renameat(fd(), source.c_str(), fd(), target.c_str()));
}

int Directory::unlink(std::string_view name) const {
  const std::string entry(name);
  return status(::unlinkat(fd(), entry.c_str(), 0));
}

int Directory::make_directory(std::string_view name, mode_t mode) const {
  const std::string entry(name);
  return status(::mkdirat(fd(), entry.c_str(), mode));
}

std::optional<DirectoryId> Directory::id() const { return valid() ? id_of(fd()) : std::nullopt; }

// Walks up through ".." one descriptor at a time: walked owns the parent just opened while current
// borrows it, so each descriptor stays open exactly as long as it is needed.
bool Directory::at_or_below(const DirectoryId& ancestor) const {
  if (!valid()) return false;
  Fd walked;
  int current = fd();
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    const std::optional<DirectoryId> here = id_of(current);
    if (!here) return false;
    if (*here == ancestor) return true;
    Fd parent(::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return false;              // removed from the tree
    // At the top of the tree ".." opens the directory itself, so an unchanged identity ends the
    // walk with no match.
    if (id_of(parent.get()) == here) return false;  // the top of the tree
    walked = std::move(parent);
    current = walked.get();
  }
  return false;
}

// ---- RootDir -----------------------------------------------------------------

int RootDir::descriptor() const {
  // Fast path: once a descriptor has been published, no lock is taken.
  const int opened = opened_.load(std::memory_order_acquire);
  if (opened >= 0) return opened;
  std::lock_guard lock(opening_);
  // Checked again under the lock, so two racing first calls open the directory only once; a failed
  // open leaves opened_ at -1 and the next call tries again.
  if (!fd_.valid()) {
    fd_ = chunk::io::open_file(path_, O_PATH | O_DIRECTORY);
    // Stored with release only after fd_ is valid, so an acquire load that sees a value also sees
    // the open descriptor.
    if (fd_.valid()) opened_.store(fd_.get(), std::memory_order_release);
  }
  return fd_.get();
}

int RootDir::hold() const { return descriptor() >= 0 ? 0 : errno; }

common::Result<Directory, int> RootDir::directory(const std::filesystem::path& relative) const {
  const int root = descriptor();
  if (root < 0) return common::Err{errno};
  Fd found = open_beneath(root, relative_text(relative), O_PATH | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS);
  if (!found.valid()) return common::Err{errno};
  // A "." relative is shown as an empty path, the same as "" would be.
  return Directory(std::move(found), Directory::Reach::Beneath, relative == "." ? std::filesystem::path() : relative);
}

Fd RootDir::open(const std::filesystem::path& relative, int flags, mode_t mode) const {
  const int root = descriptor();
  if (root < 0) return Fd();
  return open_beneath(root, relative_text(relative), flags, mode, RESOLVE_NO_SYMLINKS);
}

Fd RootDir::open_cached(const char* relative, int flags) const {
  // Opening the directory itself may wait: that is left to an open that may.
  const int root = opened_.load(std::memory_order_acquire);
  if (root < 0) {
    errno = EAGAIN;
    return Fd();
  }
  return open_beneath(root, relative, flags, 0, RESOLVE_CACHED | RESOLVE_NO_SYMLINKS);
}

common::Result<std::filesystem::path, AcquisitionError> RootDir::lexically_below(std::string_view name) {
  const common::Err refused{AcquisitionError::Kind::InvalidPath};
  if (name.find('\0') != std::string_view::npos) return refused;
  const std::filesystem::path given(name);
  if (given.has_root_directory() || given.has_root_name()) return refused;
  std::filesystem::path relative;
  // For example "a/./b/" becomes "a/b", since the trailing slash gives an empty part and "." is
  // skipped; "a/../b" is refused even though it stays below, and "./" leaves nothing and is
  // refused.
  for (const std::filesystem::path& part : given) {
    if (part == "..") return refused;
    if (!part.empty() && part != ".") relative /= part;
  }
  if (relative.empty()) return refused;
  return relative;
}

// ---- Location ----------------------------------------------------------------

common::Result<Directory, int> Location::directory() const {
  // A held directory is returned as a copy that shares its descriptor; otherwise the path is
  // opened again on every call, with links followed.
  if (held_.valid()) return held_;
  Fd found = chunk::io::open_file(path_, O_PATH | O_DIRECTORY);
  if (!found.valid()) return common::Err{errno};
  return Directory(std::move(found), Directory::Reach::FollowLinks, path_);
}

}  // namespace velloc::acquisition
