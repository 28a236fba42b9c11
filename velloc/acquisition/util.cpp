#include "velloc/acquisition/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/utf8.hpp"

namespace velloc::acquisition::util {
namespace {

constexpr std::size_t kMaxNameLength = 255;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The next entry other than "." and ".."; nullptr at the end, with `error` set
// when reading failed.
const dirent* next_entry(DIR* dir, std::error_code& error) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) error = last_error();
      return nullptr;
    }
    if (!is_dot_entry(entry->d_name)) return entry;
  }
}

// Opens subdirectory `name` of `parent` without following a link in its place.
Dir open_subdirectory(DIR* parent, const char* name) {
  const int fd = ::openat(::dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return Dir(dir);
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength) return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return common::is_utf8(name);
}

}  // namespace

bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& directory) {
  auto here = path.begin();
  for (const std::filesystem::path& part : directory) {
    if (part.empty()) continue;  // the empty last component of "dir/"
    if (here == path.end() || *here != part) return false;
    ++here;
  }
  for (; here != path.end(); ++here)
    if (!here->empty()) return true;
  return false;
}

bool is_acquisition(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat((path / kMetadataFileName).c_str(), &st) == 0;
}

bool is_acquisition(const Location& location) {
  const chunk::io::Fd directory = location.open_directory(O_PATH);
  if (!directory.valid()) return false;
  const chunk::io::Fd metadata = location.open(kMetadataFileName, O_PATH);
  return metadata.valid();
}

std::vector<std::filesystem::path> entry_paths(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> paths;
  Dir dir(::opendir(directory.c_str()));
  if (!dir) return paths;
  std::error_code error;
  while (const dirent* entry = next_entry(dir.get(), error)) paths.push_back(directory / entry->d_name);
  return paths;
}

std::vector<Acquisition> open_acquisitions(const std::vector<std::filesystem::path>& paths) {
  std::vector<Acquisition> found;
  for (const std::filesystem::path& path : paths) {
    auto acquisition = Acquisition::open(path);
    if (acquisition.ok()) found.push_back(std::move(acquisition).value());
  }
  return found;
}

std::vector<Acquisition> list_acquisitions(const std::filesystem::path& directory) {
  return open_acquisitions(entry_paths(directory));
}

// Depth first with an explicit stack of open directories, so a deep tree costs
// descriptors (and fails cleanly when they run out) rather than call stack.
common::Result<std::uint64_t, std::error_code> dir_size(const Location& path) {
  chunk::io::Fd top = path.open_directory(O_RDONLY);
  if (!top.valid()) return common::Err{last_error()};
  std::vector<Dir> open;
  open.emplace_back(::fdopendir(top.get()));
  if (!open.back()) return common::Err{last_error()};
  (void)top.release();  // the stream owns it now

  std::uint64_t total = 0;
  std::error_code error;
  while (!open.empty()) {
    DIR* dir = open.back().get();
    const dirent* entry = next_entry(dir, error);
    if (error) return common::Err{error};
    if (entry == nullptr) {
      open.pop_back();
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return common::Err{last_error()};
    if (!S_ISDIR(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
      continue;
    }
    Dir sub = open_subdirectory(dir, entry->d_name);
    if (!sub) return common::Err{last_error()};
    open.push_back(std::move(sub));
  }
  return total;
}

common::Result<std::filesystem::path, AcquisitionError> path_below_root(const std::filesystem::path& root,
                                                                        std::string_view name) {
  const common::Err refused{AcquisitionError::Kind::InvalidPath};
  if (name.find('\0') != std::string_view::npos) return refused;
  const std::filesystem::path relative(name);
  if (relative.has_root_directory() || relative.has_root_name()) return refused;

  std::filesystem::path joined = root;
  bool below = false;
  for (const std::filesystem::path& part : relative) {
    if (part == "..") return refused;
    if (part.empty() || part == ".") continue;
    joined /= part;
    below = true;
  }
  if (!below) return refused;  // empty, or root itself

  std::error_code error;
  const std::filesystem::path resolved_root = std::filesystem::weakly_canonical(root, error);
  if (error) return refused;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(joined, error);
  if (error || !lies_inside(resolved, resolved_root)) return refused;
  return joined;
}

common::Result<std::filesystem::path, AcquisitionError> path_in_root(const std::filesystem::path& root,
                                                                     std::string_view name) {
  if (!is_plain_component(name)) return common::Err{AcquisitionError::Kind::InvalidPath};
  return path_below_root(root, name);
}

}  // namespace velloc::acquisition::util

namespace velloc::acquisition {

common::Result<std::uint64_t, AcquisitionError> Acquisition::total_size() const {
  auto size = util::dir_size(location_);
  if (!size.ok()) return common::Err{AcquisitionError::access("failed to read acquisition")};
  return *size;
}

}  // namespace velloc::acquisition
