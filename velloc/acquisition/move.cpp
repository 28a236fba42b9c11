// Moving an acquisition: one rename of its directory that never replaces
// anything already at the destination.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/debug_text.hpp"
#include "logging/logging.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk_counts.hpp"
#include "velloc/acquisition/log.hpp"
#include "velloc/acquisition/util.hpp"

namespace velloc::acquisition {
namespace {

constexpr unsigned kRenameNoReplace = 1u;  // RENAME_NOREPLACE

std::string_view error_kind(int error) {
  switch (error) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EXDEV:
      return "CrossesDevices";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EINVAL:
      return "InvalidInput";
    case EBUSY:
      return "ResourceBusy";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ENOSPC:
      return "StorageFull";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ELOOP:
      return "FilesystemLoop";
    default:
      return "Uncategorized";
  }
}

// The debug form of an operating-system error: its number, kind and message.
std::string os_error_debug(int error) {
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", error, error_kind(error),
                     common::debug_quote(std::generic_category().message(error)));
}

// For file systems without the no-replace flag: a fresh directory claims the
// destination (mkdir fails when anything is there), and the rename then replaces
// only that empty placeholder.
int rename_over_placeholder(int from_directory, const char* from, int to_directory, const char* to) {
  if (::mkdirat(to_directory, to, 0700) != 0) return errno;
  if (::renameat(from_directory, from, to_directory, to) == 0) return 0;
  const int error = errno;
  ::unlinkat(to_directory, to, AT_REMOVEDIR);
  return error;
}

// Renames the entry `from` of the directory open as `from_directory` (or of
// the working directory, AT_FDCWD) to `to`: 0 on success, else the error number.
int rename_no_replace(int from_directory, const char* from, int to_directory, const char* to) {
  if (::syscall(SYS_renameat2, from_directory, from, to_directory, to, kRenameNoReplace) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  return rename_over_placeholder(from_directory, from, to_directory, to);
}

// Logs the outcome of a rename as both kinds of move do: `AlreadyExists`, or
// `Unknown` after an ERROR line, when it failed.
common::Status<AcquisitionError> moved(int error, const std::filesystem::path& source,
                                       const std::filesystem::path& destination, const logging::Span& span) {
  if (error == EEXIST) return common::Err{AcquisitionError::Kind::AlreadyExists};
  const std::string from = common::debug_path(source);
  const std::string to = common::debug_path(destination);
  if (error != 0) {
    logging::emit(logging::Level::Error, kLogTarget, span,
                  "Failed to move acquisition from " + from + " to " + to + " due to " + os_error_debug(error));
    return common::Err{AcquisitionError::Kind::Unknown};
  }
  logging::emit(logging::Level::Info, kLogTarget, span, "Moved acquisition from " + from + " to " + to);
  return {};
}

// Renames the file system refuses for the destination's name itself: one
// too long, a parent missing or no directory, or a directory moved into
// itself. A creation refuses such a name alike.
bool refuses_name(int error) {
  return error == ENAMETOOLONG || error == ENOENT || error == ENOTDIR || error == EINVAL || error == ELOOP;
}

std::optional<DirectoryId> entry_id(const Directory& directory, const std::filesystem::path& name) {
  struct stat st {};
  if (::fstatat(directory.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return DirectoryId{st.st_dev, st.st_ino};
}

}  // namespace

common::Status<AcquisitionError> Acquisition::move_to(std::filesystem::path destination, const logging::Span& span) {
  if (!util::is_acquisition(root_)) return common::Err{AcquisitionError::Kind::InvalidPath};
  const int error = rename_no_replace(AT_FDCWD, root_.c_str(), AT_FDCWD, destination.c_str());
  KESTROVA_TRY(moved(error, root_, destination, span));
  root_ = std::move(destination);
  location_ = Location(root_);
  counts_ = std::make_shared<detail::ChunkCounts>(counts_->settle_time());
  return {};
}

common::Status<AcquisitionError> Acquisition::move_below(const RootDir& root, const std::filesystem::path& destination,
                                                         const logging::Span& span) {
  const auto out_of_resources = [](int error) { return short_of_resources(error); };
  const auto held = location_.directory();
  if (!held.ok() || !location_.held()) return common::Err{AcquisitionError::Kind::InvalidPath};
  const std::filesystem::path& source = location_.path();
  auto from = root.directory(source.parent_path());
  if (!from.ok() && out_of_resources(from.error())) return common::Err{AcquisitionError::Kind::OutOfResources};
  // The name must still designate the directory held, as an acquisition.
  if (!from.ok() || entry_id(*from, source.filename()) != held->id() || !util::is_acquisition(*held))
    return common::Err{AcquisitionError::Kind::InvalidPath};
  // A parent that cannot be found (missing, no directory, a link, a name too
  // long) is refused as a creation refuses it.
  auto to = root.directory(destination.parent_path());
  if (!to.ok() && out_of_resources(to.error())) return common::Err{AcquisitionError::Kind::OutOfResources};
  if (!to.ok() || taken_by_store(*to, destination.filename().native()))
    return common::Err{AcquisitionError::Kind::InvalidPath};
  const int error = rename_no_replace(from->fd(), source.filename().c_str(), to->fd(), destination.filename().c_str());
  if (refuses_name(error)) return common::Err{AcquisitionError::Kind::InvalidPath};
  if (out_of_resources(error)) return common::Err{AcquisitionError::Kind::OutOfResources};
  KESTROVA_TRY(moved(error, root_, root.path() / destination, span));
  root_ = root.path() / destination;
  location_ = held->shown_as(destination);
  return {};
}

}  // namespace velloc::acquisition
