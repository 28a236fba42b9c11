/*
 * Opens or replaces a misc-data item by acquisition name below a RootDir and turns acquisition
 * errors into MiscDataFault values. open_misc_data_below takes one of two roads: with
 * Waiting::Refused it uses a cache-only walk that reports every failure as WouldWait, and
 * otherwise it goes through Acquisition::open_below and open_misc_data. When a replacement fails,
 * the code checks whether the acquisition directory still qualifies, so a write into an
 * acquisition deleted meanwhile reads as NoSuchAcquisition. display gives the message text for
 * each fault.
 */
#include "velloc/acquisition/misc_data_below.hpp"

#include <fcntl.h>

#include <utility>

#include "velloc/acquisition/util.hpp"

namespace velloc::acquisition {

using chunk::io::Waiting;

namespace {

// Only OutOfResources is kept from the acquisition error; every other kind becomes the caller's
// `otherwise`.
MiscDataFault fault_of(const AcquisitionError& error, MiscDataFault otherwise) {
  return error.kind == AcquisitionError::Kind::OutOfResources ? MiscDataFault::OutOfResources : otherwise;
}

// A write into an acquisition deleted meanwhile fails for that reason alone:
// it is answered as one into an acquisition that is not there.
MiscDataFault unless_gone(const Directory& directory, MiscDataFault otherwise) {
  // A resource shortage is returned as it is, without checking the directory.
  if (otherwise == MiscDataFault::OutOfResources) return otherwise;
  return util::is_acquisition(directory) ? otherwise : MiscDataFault::NoSuchAcquisition;
}

// The road that never waits: the acquisition's directory, its metadata file and
// the item, each found from what the kernel holds in memory.
common::Result<file_io::RegularFile, MiscDataFault> open_cached(const RootDir& root, std::string_view name,
                                                                MiscDataKind kind) {
  // Every failure, including an invalid name, is reported as WouldWait, so the caller asks again
  // on the waiting road, which reports the real fault.
  const common::Err would_wait{MiscDataFault::WouldWait};
  auto relative = RootDir::lexically_below(name);
  if (!relative.ok()) return would_wait;
  const Directory directory(root.open_cached(relative->c_str(), O_PATH | O_DIRECTORY), Directory::Reach::Beneath,
                            *relative);
  // The acquisition's directory must already hold its metadata file in the cache; only its
  // presence is checked, through an O_PATH open.
  if (!directory.valid() || !directory.open_cached(kMetadataFileName, O_PATH).valid()) return would_wait;
  auto file = file_io::open_regular(directory, kind.to_string(), Waiting::Refused);
  if (!file.ok()) return would_wait;
  return std::move(file).value();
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
    case MiscDataFault::OutOfResources:
      return "out of file descriptors or memory";
    case MiscDataFault::WouldWait:
      return "the opening would wait";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

common::Result<file_io::RegularFile, MiscDataFault> open_misc_data_below(const std::shared_ptr<const RootDir>& root,
                                                                         std::string_view name, MiscDataKind kind,
                                                                         Waiting waiting) {
  if (waiting == Waiting::Refused) return open_cached(*root, name, kind);
  auto acquisition = Acquisition::open_below(root, name);
  if (!acquisition.ok()) return common::Err{fault_of(acquisition.error(), MiscDataFault::NoSuchAcquisition)};
  auto file = acquisition->open_misc_data(kind);
  if (file.ok()) return std::move(file).value();
  // A missing item keeps its own fault; every other failure except a resource shortage becomes
  // Failed.
  if (file.error().kind == AcquisitionError::Kind::NoSuchMiscData) return common::Err{MiscDataFault::NoSuchItem};
  return common::Err{fault_of(file.error(), MiscDataFault::Failed)};
}

common::Result<file_io::Replacement, MiscDataFault> replace_misc_data_below(const std::shared_ptr<const RootDir>& root,
                                                                            std::string_view name, MiscDataKind kind) {
  auto acquisition = Acquisition::open_below(root, name);
  if (!acquisition.ok()) return common::Err{fault_of(acquisition.error(), MiscDataFault::NoSuchAcquisition)};
  auto replacement = acquisition->replace_misc_data(kind);
  if (replacement.ok()) return std::move(replacement).value();
  const MiscDataFault fault = fault_of(replacement.error(), MiscDataFault::Failed);
  const auto directory = acquisition->location().directory();
  // When the directory itself can no longer be found, the fault stays as derived from the
  // replacement error.
  return common::Err{directory.ok() ? unless_gone(*directory, fault) : fault};
}

MiscDataFault replacement_fault(const file_io::Replacement& replacement, const std::error_code& error) {
  // Only generic-category errors are compared with the resource error numbers; any other category
  // counts as Failed.
  const bool short_of = error.category() == std::generic_category() && short_of_resources(error.value());
  return unless_gone(replacement.directory(), short_of ? MiscDataFault::OutOfResources : MiscDataFault::Failed);
}

}  // namespace velloc::acquisition
