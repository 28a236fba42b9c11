// Raw events of one acquisition by their number over all chunks, for a reader
// that takes many events in a row. Every read walks the chunks' current event
// counts from chunk 0, as `Acquisition::get` does, but the chunk files stay
// open between reads instead of being opened and closed for each event.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "velloc/error.hpp"

namespace velloc::csv {

class EventSource {
 public:
  explicit EventSource(const acquisition::Acquisition& acq) : acq_(acq) {}

  // The event's bytes; `IndexOutOfBounds` past the events of the chunks that
  // open, `InvalidPath` when a chunk's files cannot be read.
  common::Result<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index);

 private:
  // Opens the next chunk, if its pair opens now.
  bool open_next();

  // Two descriptors per open chunk: past this many chunks, reads go through the
  // acquisition handle, which opens files per read, rather than run the process
  // out of descriptors and leave events out.
  static constexpr std::size_t kMaxOpenChunks = 64;

  const acquisition::Acquisition& acq_;
  std::vector<acquisition::chunk::ReadChunkFile> chunks_;
};

}  // namespace velloc::csv
