#include "velloc/acquisition/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/utf8.hpp"
#include "velloc/acquisition/tree_walk.hpp"

namespace velloc::acquisition::util {
namespace {

constexpr std::size_t kMaxNameLength = 255;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::error_code code_of(int error) { return {error, std::generic_category()}; }
std::error_code last_error() { return code_of(errno); }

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

// The directory opened for reading its entries.
Dir open_readable(const Directory& directory) {
  chunk::io::Fd readable = directory.readable();
  if (!readable.valid()) return nullptr;
  DIR* dir = ::fdopendir(readable.get());
  if (dir == nullptr) return nullptr;
  (void)readable.release();  // the stream owns it now
  return Dir(dir);
}

// A root that cannot be read lists nothing; one that could not be opened for
// want of descriptors or memory is not taken for empty.
AcquisitionError unlisted(int error) {
  return short_of_resources(error) ? AcquisitionError::Kind::OutOfResources : AcquisitionError::Kind::InvalidPath;
}

std::optional<DirectoryId> entry_id(int directory, const char* name) {
  struct stat st {};
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return DirectoryId{st.st_dev, st.st_ino};
}

constexpr int kRemovalWalks = 3;

// Takes the "metadata.yml" of the directory open as `directory` away, before
// anything else of it: from the removal's first step on it is no acquisition,
// so whoever then misses a file of it (a reader, an upload whose temporary
// file the removal took) finds it gone rather than damaged. One in its place
// that is a directory is left to the walk.
int unmake_acquisition(int directory) {
  if (::unlinkat(directory, kMetadataFileName.data(), 0) == 0) return 0;
  return errno == ENOENT || errno == EISDIR ? 0 : errno;
}

// Removes every entry below `top`, depth first; each directory is removed
// from its parent's descriptor once it has been walked. Entries that are gone
// already are no failure. A level the walk closed on the way down is read
// again from its start: what it held before is gone.
int remove_below(const Directory& top) {
  auto walk = TreeWalk::begin(top, TreeWalk::Resume::AtStart);
  if (!walk.ok()) return walk.error();
  if (const int failed = unmake_acquisition(walk->fd()); failed != 0) return failed;
  for (;;) {
    int error = 0;
    const char* entry = walk->next(error);
    if (error != 0) return error;
    if (entry == nullptr) {
      if (walk->depth() == 0) return 0;
      std::string left;
      if (const int failed = walk->ascend(left); failed != 0) return failed;
      if (::unlinkat(walk->fd(), left.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
      continue;
    }
    struct stat st {};
    if (::fstatat(walk->fd(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(walk->fd(), entry, 0) != 0 && errno != ENOENT) return errno;
      continue;
    }
    if (const int failed = walk->descend(entry); failed != 0) {
      if (failed == ENOENT) continue;
      return failed;
    }
    if (const int failed = unmake_acquisition(walk->fd()); failed != 0) return failed;
  }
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

bool is_acquisition(const Directory& directory) {
  const chunk::io::Fd metadata = directory.open(kMetadataFileName, O_PATH);
  return metadata.valid();
}

common::Result<std::vector<std::string>, int> entry_names(const Directory& directory) {
  Dir dir = open_readable(directory);
  if (!dir) return common::Err{errno};
  std::vector<std::string> names;
  std::error_code error;
  while (const dirent* entry = next_entry(dir.get(), error)) names.emplace_back(entry->d_name);
  if (error) return common::Err{error.value()};
  return names;
}

common::Result<bool, AcquisitionError> is_acquisition_below(const std::shared_ptr<const RootDir>& root,
                                                            const std::string& name) {
  auto opened = Acquisition::open_below(root, name);
  if (opened.ok()) return true;
  if (opened.error().kind == AcquisitionError::Kind::OutOfResources) return common::Err{std::move(opened).error()};
  return false;
}

common::Result<std::vector<std::string>, AcquisitionError> acquisition_names(
    const std::shared_ptr<const RootDir>& root) {
  auto names = root_entry_names(*root);
  if (!names.ok()) return names;
  std::vector<std::string> found;
  for (std::string& name : *names) {
    auto is = is_acquisition_below(root, name);
    if (!is.ok()) return common::Err{std::move(is).error()};
    if (*is) found.push_back(std::move(name));
  }
  return found;
}

common::Result<std::vector<std::string>, AcquisitionError> root_entry_names(const RootDir& root) {
  auto directory = root.directory("");
  if (!directory.ok()) return common::Err{unlisted(directory.error())};
  auto names = entry_names(*directory);
  if (!names.ok()) return common::Err{unlisted(names.error())};
  return std::move(names).value();
}

int remove_tree(const Directory& parent, const std::string& name, const Directory& target) {
  // An entry that appears while the tree is walked (or one the walk passed
  // over) leaves a directory not empty: the walk goes again.
  for (int attempt = 0; attempt < kRemovalWalks; ++attempt) {
    if (const int error = remove_below(target); error != 0) return error;
    const std::optional<DirectoryId> there = entry_id(parent.fd(), name.c_str());
    if (!there || there != target.id()) return ENOENT;  // no longer the directory walked
    if (::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR) == 0) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST) return errno;
  }
  return ENOTEMPTY;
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

common::Result<std::uint64_t, std::error_code> dir_size(const Location& location) {
  auto directory = location.directory();
  if (!directory.ok()) return common::Err{code_of(directory.error())};
  return dir_size(*directory);
}

// Depth first, holding a few levels open however deep the tree: a closed
// level is read on from where it was left, so nothing counts twice. An entry
// gone between the reading of its name and the look at it (an item's
// temporary file renamed into place, say) is not there to count.
common::Result<std::uint64_t, std::error_code> dir_size(const Directory& directory) {
  auto walk = TreeWalk::begin(directory, TreeWalk::Resume::WhereLeft);
  if (!walk.ok()) return common::Err{code_of(walk.error())};

  std::uint64_t total = 0;
  for (;;) {
    int error = 0;
    const char* entry = walk->next(error);
    if (error != 0) return common::Err{code_of(error)};
    if (entry == nullptr) {
      if (walk->depth() == 0) return total;
      std::string left;
      if (const int failed = walk->ascend(left); failed != 0) return common::Err{code_of(failed)};
      continue;
    }
    struct stat st {};
    if (::fstatat(walk->fd(), entry, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return common::Err{last_error()};
    }
    if (!S_ISDIR(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
      continue;
    }
    if (const int failed = walk->descend(entry); failed != 0 && failed != ENOENT) return common::Err{code_of(failed)};
  }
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
  const AcquisitionError failed = AcquisitionError::access("failed to read acquisition");
  auto directory = location_.directory();
  if (!directory.ok()) {
    if (short_of_resources(directory.error())) return common::Err{AcquisitionError::Kind::OutOfResources};
    return common::Err{failed};
  }
  auto size = util::dir_size(*directory);
  if (!size.ok()) {
    if (size.error().category() == std::generic_category() && short_of_resources(size.error().value()))
      return common::Err{AcquisitionError::Kind::OutOfResources};
    return common::Err{failed};
  }
  return *size;
}

}  // namespace velloc::acquisition
