/*
 * Serves event reads from chunk readers kept open in `chunks_`, opening the next chunk only when
 * an index lies past every chunk already open.
 */
#include "velloc/export/event_source.hpp"

namespace velloc::csv {

bool EventSource::open_next() {
  if (chunks_.size() >= kMaxOpenChunks) return false;
  auto reader = acquisition::chunk::ReadChunkFile::open_with_index(acq_.path(), chunks_.size());
  if (!reader) return false;
  chunks_.push_back(std::move(*reader));
  return true;
}

common::Result<std::vector<std::uint8_t>, AcquisitionError> EventSource::get(std::uint64_t index) {
  std::uint64_t before = 0;
  // Counts are read afresh: the last chunk may still be growing.
  for (std::size_t chunk = 0; chunk < chunks_.size() || open_next(); ++chunk) {
    auto count = chunks_[chunk].len();
    if (!count) return common::Err{std::move(count).error()};
    if (index - before < *count) return chunks_[chunk].get(index - before);
    before += *count;
  }
  // Once 64 chunks are open, the acquisition handle answers instead and reaches the chunks beyond
  // them.
  if (chunks_.size() >= kMaxOpenChunks) return acq_.get(index);
  return common::Err{AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds)};
}

}  // namespace velloc::csv
