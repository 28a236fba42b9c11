#include "velloc/acquisition/misc_data_below.hpp"

#include <fcntl.h>
#include <linux/openat2.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace velloc::acquisition {

using chunk::io::Fd;
using chunk::io::Waiting;

namespace {

MiscDataFault fault_of(int error_number, MiscDataFault otherwise) {
  return resources_exhausted(error_number) ? MiscDataFault::ResourcesExhausted : otherwise;
}

MiscDataFault fault_of(const std::error_code& error, MiscDataFault otherwise) {
  if (error.category() != std::generic_category() && error.category() != std::system_category()) return otherwise;
  return fault_of(error.value(), otherwise);
}

// The metadata file is found through the directory as the acquisition test does.
bool holds_metadata(int directory, std::uint64_t resolve) {
  const std::string name(kMetadataFileName);
  return open_beneath(directory, name.c_str(), O_PATH, 0, resolve).valid();
}

common::Result<Fd, MiscDataFault> open_cached(const RootDir& root, std::string_view name) {
  const common::Err would_wait{MiscDataFault::WouldWait};
  auto relative = RootDir::lexically_below(name);
  if (!relative.ok()) return would_wait;
  Fd directory = root.open_cached(relative->c_str(), O_PATH | O_DIRECTORY);
  if (!directory.valid() || !holds_metadata(directory.get(), RESOLVE_CACHED)) return would_wait;
  return directory;
}

}  // namespace

std::string_view display(MiscDataFault fault) {
  switch (fault) {
    case MiscDataFault::NoSuchAcquisition:
      return "no acquisition with the given name";
    case MiscDataFault::NoSuchItem:
      return "no such misc data";
    case MiscDataFault::Failed:
      return "the misc data cannot be read or written";
    case MiscDataFault::ResourcesExhausted:
      return "out of file descriptors or memory";
    case MiscDataFault::WouldWait:
      return "the opening would wait";
  }
  return "unknown";
}

bool resources_exhausted(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOMEM;
}

common::Result<Fd, MiscDataFault> open_acquisition_directory(const RootDir& root, std::string_view name,
                                                             Waiting waiting) {
  if (waiting == Waiting::Refused) return open_cached(root, name);
  auto relative = root.below(name);
  if (!relative.ok()) return common::Err{MiscDataFault::NoSuchAcquisition};
  Fd directory = root.open(*relative, O_PATH | O_DIRECTORY);
  if (!directory.valid()) return common::Err{fault_of(errno, MiscDataFault::NoSuchAcquisition)};
  if (!holds_metadata(directory.get(), 0)) return common::Err{fault_of(errno, MiscDataFault::NoSuchAcquisition)};
  return directory;
}

common::Result<file_io::RegularFile, MiscDataFault> open_misc_data_below(const RootDir& root, std::string_view name,
                                                                         MiscDataKind kind, Waiting waiting) {
  auto directory = open_acquisition_directory(root, name, waiting);
  if (!directory.ok()) return common::Err{directory.error()};
  const std::uint64_t resolve = waiting == Waiting::Refused ? RESOLVE_CACHED : 0;
  auto file = file_io::open_regular_below(directory->get(), kind.to_string(), resolve);
  if (file.ok()) return std::move(file).value();
  if (waiting == Waiting::Refused) return common::Err{MiscDataFault::WouldWait};
  if (file.error() == std::errc::no_such_file_or_directory) return common::Err{MiscDataFault::NoSuchItem};
  return common::Err{fault_of(file.error(), MiscDataFault::Failed)};
}

common::Result<file_io::Replacement, MiscDataFault> replace_misc_data_below(const RootDir& root, std::string_view name,
                                                                            MiscDataKind kind) {
  auto directory = open_acquisition_directory(root, name, Waiting::Allowed);
  if (!directory.ok()) return common::Err{directory.error()};
  auto replacement = file_io::Replacement::begin(std::move(directory).value(), std::string(kind.to_string()));
  if (!replacement.ok()) return common::Err{fault_of(replacement.error(), MiscDataFault::Failed)};
  return std::move(replacement).value();
}

}  // namespace velloc::acquisition
