#include "velloc/acquisition/tree_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace velloc::acquisition {
namespace {

static_assert(kWalkDescriptors >= 2, "a walk holds a level and the one it goes to");

bool dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::optional<DirectoryId> identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirectoryId{st.st_dev, st.st_ino};
}

// The stream of the directory open as `fd`, which it then owns; nullptr (and
// `fd` closed, errno kept) when it cannot be made.
DIR* stream_of(int fd) {
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

}  // namespace

common::Result<TreeWalk, int> TreeWalk::begin(const Directory& top, Resume resume) {
  chunk::io::Fd readable = top.readable();
  if (!readable.valid()) return common::Err{errno};
  const std::optional<DirectoryId> id = identity(readable.get());
  if (!id) return common::Err{errno};
  DIR* stream = stream_of(readable.release());
  if (stream == nullptr) return common::Err{errno};
  TreeWalk walk(resume);
  walk.levels_.push_back(Level{Stream(stream), {}, *id});
  return walk;
}

int TreeWalk::fd() const { return ::dirfd(levels_.back().stream.get()); }

const char* TreeWalk::next(int& error) {
  DIR* stream = levels_.back().stream.get();
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      error = errno;
      return nullptr;
    }
    if (!dot_or_dot_dot(entry->d_name)) return entry->d_name;
  }
}

int TreeWalk::descend(const char* name) {
  const std::string entry(name);  // `name` may live in the stream of the level closed next
  if (open_levels() == kWalkDescriptors) {
    Level& shallowest = levels_[first_open_++];
    shallowest.position = ::telldir(shallowest.stream.get());
    shallowest.stream.reset();
  }
  const int fd = ::openat(this->fd(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::optional<DirectoryId> id = identity(fd);
  if (!id) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  DIR* stream = stream_of(fd);
  if (stream == nullptr) return errno;
  levels_.push_back(Level{Stream(stream), entry, *id});
  return 0;
}

int TreeWalk::ascend(std::string& left) {
  Level below = std::move(levels_.back());
  levels_.pop_back();
  Level& above = levels_.back();
  if (!above.stream) {
    // The only level open is the one below: with this one, two.
    const int fd = ::openat(::dirfd(below.stream.get()), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (identity(fd) != above.id) {
      ::close(fd);
      return ENOENT;  // no longer below the directory it was found in
    }
    DIR* stream = stream_of(fd);
    if (stream == nullptr) return errno;
    above.stream.reset(stream);
    if (resume_ == Resume::WhereLeft) ::seekdir(stream, above.position);
    --first_open_;
  }
  left = std::move(below.name);
  return 0;
}

}  // namespace velloc::acquisition
