// Reading events: chunks are walked from 0 and end at the first pair that does
// not open; an event index counts over the events of the chunks walked. Each
// operation finds the directory once and reads every chunk in that directory.
//
// An event that is not found lies past the end only while the acquisition is
// whole: once its directory or metadata is gone, or the event was counted
// stored (by `len`), its files were taken away (a delete racing the reader, a
// chunk removed), and the reader is told so rather than that it asked too far.
#include <fcntl.h>

#include <cerrno>
#include <optional>

#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk_counts.hpp"

namespace velloc::acquisition {
namespace {

using chunk::ReadChunkFile;

// Walks the chunks after the sealed ones of `view`, handing each reader with
// its event count and the number of events before it to `visit`, which returns
// true to stop. Chunks passed on the way that turn out closed are sealed.
//
// A chunk is counted only after the chunk after it was looked for: the writer
// opens the next chunk only once it is done with this one, so a chunk that has
// a successor in the walk is counted whole. Counted first, a chunk still being
// written could be counted short while its successor appears before the walk
// reaches it, and every event after it would then be taken for another.
template <class Visit>
common::Status<AcquisitionError> walk(const Directory& directory, detail::ChunkCounts& counts,
                                      const detail::ChunkCounts::View& view, Visit&& visit) {
  ReadChunks readers(directory, view.chunks());
  std::uint64_t before = view.events();
  std::vector<std::uint64_t> sealed;
  bool sealing = view.settled;
  common::Status<AcquisitionError> status;
  std::optional<ReadChunkFile> reader = readers.next();
  while (reader) {
    const std::size_t number = readers.position() - 1;
    std::optional<ReadChunkFile> following = readers.next();
    if (sealing) {
      const auto closed =
          following ? detail::closed_chunk_count(directory, number, *reader) : std::optional<std::uint64_t>();
      sealing = closed.has_value();
      if (sealing) sealed.push_back(*closed);
    }
    auto count = reader->len();
    if (!count.ok()) {
      status = common::Err{std::move(count).error()};
      break;
    }
    if (visit(*reader, std::uint64_t{*count}, before)) break;
    before += *count;
    reader = std::move(following);
  }
  counts.seal(view, sealed);
  return status;
}

// A directory that cannot be found holds no chunk; one that could not be
// looked for for want of descriptors or memory is not taken for empty.
bool unreachable(const common::Result<Directory, int>& directory) {
  return !directory.ok() && short_of_resources(directory.error());
}

// Why event `index`, which the walk of `directory` did not reach, cannot be read.
AcquisitionError not_found(const Directory& directory, detail::ChunkCounts& counts, std::uint64_t index) {
  const chunk::io::Fd metadata = directory.open(kMetadataFileName, O_PATH);
  if (!metadata.valid()) {
    return short_of_resources(errno) ? AcquisitionError::Kind::OutOfResources : AcquisitionError::Kind::InvalidPath;
  }
  if (counts.was_counted(directory, index)) return AcquisitionError::Kind::InvalidPath;
  return AcquisitionError::Kind::IndexOutOfBounds;
}

}  // namespace

template <class T, class Read>
common::Result<T, AcquisitionError> Acquisition::at_event(std::uint64_t index, Read read) const {
  const auto directory = location_.directory();
  if (unreachable(directory)) return common::Err{AcquisitionError::Kind::OutOfResources};
  if (!directory.ok()) return common::Err{AcquisitionError::Kind::InvalidPath};
  const auto view = counts_->view(*directory);
  if (const auto at = view.locate(index)) {
    // A sealed chunk holds the event: a pair that no longer opens was taken away.
    auto reader = ReadChunkFile::open_with_index(*directory, at->first);
    if (!reader.ok()) return common::Err{std::move(reader).error()};
    return read(*reader, at->second);
  }

  std::optional<common::Result<T, AcquisitionError>> found;
  auto walked =
      walk(*directory, *counts_, view, [&](const ReadChunkFile& reader, std::uint64_t count, std::uint64_t before) {
        if (index - before >= count) return false;
        found = read(reader, index - before);
        return true;
      });
  KESTROVA_TRY(walked);
  if (!found) return common::Err{not_found(*directory, *counts_, index)};
  return std::move(*found);
}

common::Result<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(std::uint64_t index) const {
  return at_event<std::vector<std::uint8_t>>(
      index, [](const ReadChunkFile& reader, std::uint64_t within) { return reader.get(within); });
}

common::Status<AcquisitionError> Acquisition::read_into(std::uint64_t index, chunk::EventOut& out,
                                                        std::size_t in_memory) const {
  auto read = [&out, in_memory](const ReadChunkFile& reader, std::uint64_t within) -> common::Status<AcquisitionError> {
    switch (reader.read_into(within, out, chunk::io::Waiting::Allowed, in_memory)) {
      case ReadChunkFile::Read::Done:
        return {};
      case ReadChunkFile::Read::OutOfResources:
        return common::Err{AcquisitionError::Kind::OutOfResources};
      case ReadChunkFile::Read::Unreadable:
      case ReadChunkFile::Read::WouldWait:
        break;
    }
    return common::Err{AcquisitionError::Kind::IndexOutOfBounds};
  };
  return at_event<void>(index, read);
}

common::Result<std::uint64_t, AcquisitionError> Acquisition::len() const {
  const auto directory = location_.directory();
  if (unreachable(directory)) return common::Err{AcquisitionError::Kind::OutOfResources};
  if (!directory.ok()) return std::uint64_t{0};
  const auto view = counts_->view(*directory);
  std::uint64_t total = view.events();
  auto walked = walk(*directory, *counts_, view, [&](const ReadChunkFile&, std::uint64_t count, std::uint64_t) {
    total += count;
    return false;
  });
  KESTROVA_TRY(walked);
  counts_->counted(*directory, total);
  return total;
}

std::size_t Acquisition::chunk_count() const {
  const auto directory = location_.directory();
  if (!directory.ok()) return 0;
  const auto view = counts_->view(*directory);
  ReadChunks readers(*directory, view.chunks());
  while (readers.next()) {
  }
  return readers.position();
}

}  // namespace velloc::acquisition
