// Moving an acquisition: one rename of its directory that never replaces
// anything already at the destination.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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
int rename_over_placeholder(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int error = errno;
  ::rmdir(to.c_str());
  return error;
}

// 0 on success, else the error number.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), kRenameNoReplace) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  return rename_over_placeholder(from, to);
}

}  // namespace

common::Status<AcquisitionError> Acquisition::move_to(std::filesystem::path destination) {
  if (!util::is_acquisition(root_)) return common::Err{AcquisitionError::Kind::InvalidPath};
  const int error = rename_no_replace(root_, destination);
  if (error == EEXIST) return common::Err{AcquisitionError::Kind::AlreadyExists};
  const std::string from = common::debug_path(root_);
  const std::string to = common::debug_path(destination);
  if (error != 0) {
    logging::emit(logging::Level::Error, kLogTarget, logging::Span(),
                  "Failed to move acquisition from " + from + " to " + to + " due to " + os_error_debug(error));
    return common::Err{AcquisitionError::Kind::Unknown};
  }
  logging::emit(logging::Level::Info, kLogTarget, logging::Span(), "Moved acquisition from " + from + " to " + to);
  root_ = std::move(destination);
  location_ = Location(root_);
  counts_ = std::make_shared<detail::ChunkCounts>(counts_->settle_time());
  return {};
}

}  // namespace velloc::acquisition
