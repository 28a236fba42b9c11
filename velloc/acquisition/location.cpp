#include "velloc/acquisition/location.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "velloc/acquisition/util.hpp"

namespace velloc::acquisition {
namespace {

using chunk::io::Fd;

// The kernel asks for a retry when a rename elsewhere raced the resolution.
constexpr int kRaceRetries = 8;

// "." stands for the directory itself where an empty relative path would not open.
const char* relative_text(const std::filesystem::path& relative) { return relative.empty() ? "." : relative.c_str(); }

}  // namespace

Fd open_beneath(int directory, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  long fd = -1;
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

int RootDir::descriptor() const {
  const int opened = opened_.load(std::memory_order_acquire);
  if (opened >= 0) return opened;
  std::lock_guard lock(opening_);
  if (!fd_.valid()) {
    fd_ = chunk::io::open_file(path_, O_PATH | O_DIRECTORY);
    if (fd_.valid()) opened_.store(fd_.get(), std::memory_order_release);
  }
  return fd_.get();
}

Fd RootDir::open(const std::filesystem::path& relative, int flags, mode_t mode) const {
  const int root = descriptor();
  if (root < 0) return Fd();
  return open_beneath(root, relative_text(relative), flags, mode);
}

Fd RootDir::open_cached(const char* relative, int flags) const {
  // Opening the directory itself may wait: that is left to an open that may.
  const int root = opened_.load(std::memory_order_acquire);
  if (root < 0) {
    errno = EAGAIN;
    return Fd();
  }
  return open_beneath(root, relative, flags, 0, RESOLVE_CACHED);
}

common::Result<std::filesystem::path, AcquisitionError> RootDir::lexically_below(std::string_view name) {
  const common::Err refused{AcquisitionError::Kind::InvalidPath};
  if (name.find('\0') != std::string_view::npos) return refused;
  const std::filesystem::path given(name);
  if (given.has_root_directory() || given.has_root_name()) return refused;
  std::filesystem::path relative;
  for (const std::filesystem::path& part : given) {
    if (part == "..") return refused;
    if (!part.empty() && part != ".") relative /= part;
  }
  if (relative.empty()) return refused;
  return relative;
}

common::Result<std::filesystem::path, AcquisitionError> RootDir::below(std::string_view name) const {
  auto lexical = lexically_below(name);
  if (!lexical.ok()) return lexical;
  const std::filesystem::path relative = std::move(lexical).value();
  const common::Err refused{AcquisitionError::Kind::InvalidPath};
  const Fd found = open(relative, O_PATH);
  if (found.valid() || errno != EXDEV) return relative;
  // Only an absolute link gets here: its target, resolved, must lie inside.
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(path_, error);
  if (error) return refused;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(root / relative, error);
  if (error || !util::lies_inside(resolved, root)) return refused;
  return resolved.lexically_relative(root);
}

Fd Location::open(std::string_view name, int flags, mode_t mode) const {
  if (root_ == nullptr) return chunk::io::open_file(path_ / name, flags, mode);
  return root_->open(path_ / name, flags, mode);
}

int Location::rename(std::string_view from, std::string_view to) const {
  if (root_ == nullptr) return ::rename((path_ / from).c_str(), (path_ / to).c_str()) == 0 ? 0 : errno;
  const Fd directory = open_directory(O_PATH);
  if (!directory.valid()) return errno;
  const std::string source(from);
  const std::string target(to);
  return ::renameat(directory.get(), source.c_str(), directory.get(), target.c_str()) == 0 ? 0 : errno;
}

int Location::unlink(std::string_view name) const {
  if (root_ == nullptr) return ::unlink((path_ / name).c_str()) == 0 ? 0 : errno;
  const Fd directory = open_directory(O_PATH);
  if (!directory.valid()) return errno;
  const std::string entry(name);
  return ::unlinkat(directory.get(), entry.c_str(), 0) == 0 ? 0 : errno;
}

Fd Location::open_directory(int flags) const {
  if (root_ == nullptr) return chunk::io::open_file(path_, flags | O_DIRECTORY);
  return root_->open(path_, flags | O_DIRECTORY);
}

}  // namespace velloc::acquisition
