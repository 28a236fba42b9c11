// The misc-data items of an acquisition that a server's client names, found
// below the server's root and opened below the acquisition directory's own
// descriptor. Failures are told apart as a server answers them: a name that
// leads to no acquisition, an item that is not there, and a process out of
// descriptors or memory, which says nothing about the acquisition at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk_io.hpp"
#include "velloc/acquisition/file_io.hpp"
#include "velloc/acquisition/location.hpp"

namespace velloc::acquisition {

enum class MiscDataFault : std::uint8_t {
  NoSuchAcquisition,  // the name designates no acquisition below the root
  NoSuchItem,         // the acquisition holds no item of that kind
  Failed,             // the item is no regular file, or cannot be opened or made
  OutOfResources,     // no descriptor or memory was left to open it with
  WouldWait,          // waiting was refused: ask again where it is allowed
};
std::string_view display(MiscDataFault fault);

// The item of the acquisition that `name` designates below `root` (as
// `Acquisition::open_below` finds it), opened for reading, with its size when
// it was opened. With Waiting::Refused, only what the kernel holds in memory is
// looked at, and any failure is WouldWait: the name is then looked at where
// waiting is allowed, so that both answer alike.
common::Result<file_io::RegularFile, MiscDataFault> open_misc_data_below(const std::shared_ptr<const RootDir>& root,
                                                                         std::string_view name, MiscDataKind kind,
                                                                         chunk::io::Waiting waiting);

// Begins replacing the item below the acquisition's directory (see Replacement).
// NoSuchAcquisition also when the acquisition is gone before it could begin.
common::Result<file_io::Replacement, MiscDataFault> replace_misc_data_below(const std::shared_ptr<const RootDir>& root,
                                                                            std::string_view name, MiscDataKind kind);

// Why a replacement begun there could not go on (`error`, of its append or
// commit): NoSuchAcquisition when its directory is no acquisition any more
// (deleted meanwhile), else Failed or OutOfResources.
MiscDataFault replacement_fault(const file_io::Replacement& replacement, const std::error_code& error);

}  // namespace velloc::acquisition
