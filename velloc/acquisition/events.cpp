// Reading events: chunks are walked from 0 and end at the first pair that does
// not open; an event index counts over the events of the chunks walked.
#include <optional>

#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk_counts.hpp"

namespace velloc::acquisition {
namespace {

using chunk::ReadChunkFile;

// Walks the chunks after the sealed ones of `view`, handing each reader with
// its event count and the number of events before it to `visit`, which returns
// true to stop. Chunks passed on the way that turn out closed are sealed.
template <class Visit>
common::Status<AcquisitionError> walk(const Location& root, detail::ChunkCounts& counts,
                                      const detail::ChunkCounts::View& view, Visit&& visit) {
  ReadChunks readers(root, view.chunks());
  std::uint64_t before = view.events();
  std::vector<std::uint64_t> sealed;
  bool sealing = view.settled;
  std::optional<ReadChunkFile> previous;
  common::Status<AcquisitionError> status;
  while (std::optional<ReadChunkFile> reader = readers.next()) {
    const std::size_t number = readers.position() - 1;
    if (previous && sealing) {
      const auto count = detail::closed_chunk_count(root, number - 1, *previous);
      sealing = count.has_value();
      if (sealing) sealed.push_back(*count);
    }
    auto count = reader->len();
    if (!count.ok()) {
      status = common::Err{std::move(count).error()};
      break;
    }
    if (visit(*reader, std::uint64_t{*count}, before)) break;
    before += *count;
    previous = std::move(reader);
  }
  counts.seal(view, sealed);
  return status;
}

}  // namespace

common::Result<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(std::uint64_t index) const {
  const auto view = counts_->view(location_);
  if (const auto at = view.locate(index)) {
    auto reader = ReadChunkFile::open_with_index(location_, at->first);
    if (!reader.ok()) return common::Err{AcquisitionError::Kind::IndexOutOfBounds};
    return reader->get(at->second);
  }

  std::optional<common::Result<std::vector<std::uint8_t>, AcquisitionError>> found;
  auto walked =
      walk(location_, *counts_, view, [&](const ReadChunkFile& reader, std::uint64_t count, std::uint64_t before) {
        if (index - before >= count) return false;
        found = reader.get(index - before);
        return true;
      });
  KESTROVA_TRY(walked);
  if (!found) return common::Err{AcquisitionError::Kind::IndexOutOfBounds};
  return std::move(*found);
}

common::Result<std::uint64_t, AcquisitionError> Acquisition::len() const {
  const auto view = counts_->view(location_);
  std::uint64_t total = view.events();
  auto walked = walk(location_, *counts_, view, [&](const ReadChunkFile&, std::uint64_t count, std::uint64_t) {
    total += count;
    return false;
  });
  KESTROVA_TRY(walked);
  return total;
}

std::size_t Acquisition::chunk_count() const {
  const auto view = counts_->view(location_);
  ReadChunks readers(location_, view.chunks());
  while (readers.next()) {
  }
  return readers.position();
}

}  // namespace velloc::acquisition
