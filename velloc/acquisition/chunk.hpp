// Chunk files: numbered ".bin"/".idx" pairs inside an acquisition directory.
//
// A ".bin" holds an 8-byte header (version, reserved, metadata length), the
// metadata text and then the raw events back to back. The ".idx" holds one 8-byte
// (offset, length) entry per event, little-endian, without a header.
//
// The writer never lets an index entry reach the ".idx" before its event bytes are
// in the ".bin", so a reader running at the same time (another thread or process)
// sees only whole events. Readers hold no mapping and no sizes between calls: every
// call asks the files for their current size, so a file that shrinks under a
// reader gives `IndexOutOfBounds`, never a crash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "velloc/acquisition/chunk_io.hpp"
#include "velloc/acquisition/location.hpp"
#include "velloc/error.hpp"

namespace velloc::acquisition::chunk {

inline constexpr std::size_t kDefaultCapacity = 500'000'000;
// Offsets and lengths are 32-bit in the index, so no chunk may grow beyond this.
inline constexpr std::size_t kMaxCapacity = 0xFFFF'FFFF;

// "7.bin" / "7.idx": plain decimal, no leading zeros.
std::filesystem::path bin_path(const std::filesystem::path& directory, std::size_t chunk);
std::filesystem::path idx_path(const std::filesystem::path& directory, std::size_t chunk);
std::string bin_name(std::size_t chunk);
std::string idx_name(std::size_t chunk);
// Whether `name` is one of those names, of any chunk.
bool is_chunk_file_name(std::string_view name);

// The first chunk number whose ".bin" and ".idx" both hold no data (missing or
// empty) and that readers reach. A writer starting on an acquisition that already
// holds events opens this number, so nothing stored earlier is overwritten.
// Readers walk the pairs from 0 and end at the first that does not open (or whose
// ".idx" cannot be measured), so a writer never stores past such a pair: where
// one that is not free stands in the way (a file of it removed, something else in
// its place), the search ends with an `AccessError` naming it, and the caller
// stores nothing. Counting starts at `from`, the pairs below it taken as
// readable: a writer moving on to its next chunk asks again from the number after
// the one it wrote. A link in the place of either file is not looked through, nor
// is an empty file with another name: that pair is not free.
common::Result<std::size_t, AcquisitionError> first_free_chunk(const Location& location, std::size_t from = 0);
common::Result<std::size_t, AcquisitionError> first_free_chunk(const Directory& directory, std::size_t from = 0);

struct MetadataSectorHeader {
  static constexpr std::size_t kSize = 8;

  std::uint16_t version = 1;
  std::uint16_t _reserved = 0;
  std::uint32_t metadata_sector_length = 0;

  std::array<std::uint8_t, kSize> to_bytes() const;
  static MetadataSectorHeader from_bytes(std::span<const std::uint8_t, kSize> bytes);
  bool operator==(const MetadataSectorHeader&) const = default;
};

struct IndexEntry {
  static constexpr std::size_t kSize = 8;

  std::uint32_t offset = 0;
  std::uint32_t length = 0;

  // Where the event ends, computed without 32-bit wrap-around.
  std::uint64_t end() const { return std::uint64_t{offset} + length; }
  void encode(std::uint8_t* out) const;
  static IndexEntry decode(const std::uint8_t* in);
  bool operator==(const IndexEntry&) const = default;
};

class WriteChunkFile;

class WriteChunkFileBuilder {
 public:
  // Capacity 500,000,000 bytes, no metadata text.
  WriteChunkFileBuilder();
  // A capacity above kMaxCapacity is limited to it: the index cannot describe more.
  static WriteChunkFileBuilder with_capacity(std::size_t capacity);

  // Keeps a copy of the text written as the metadata sector of every chunk opened.
  WriteChunkFileBuilder& metadata(std::string_view text);
  // Size of the writer's ".bin" buffer, rounded up to whole pages; `buffering`
  // unless set.
  WriteChunkFileBuilder& buffer_size(std::size_t bytes);

  std::size_t capacity() const { return capacity_; }
  // The page size times 256.
  std::size_t buffering() const { return buffering_; }
  std::size_t buffer_size() const { return buffer_size_; }
  const std::optional<std::string>& metadata_text() const { return metadata_; }

  // Opens chunk `chunk` of `directory` for writing. A pair that already holds data
  // is refused with `AlreadyExists`: stored events are never overwritten. A
  // missing file is created exclusively; an empty one is opened only when it is
  // a regular file in its own right, never through a link.
  common::Result<WriteChunkFile, AcquisitionError> open(const Location& location, std::size_t chunk) const;
  common::Result<WriteChunkFile, AcquisitionError> open(const Directory& directory, std::size_t chunk) const;

 private:
  explicit WriteChunkFileBuilder(std::size_t capacity);

  std::size_t capacity_;
  std::size_t buffering_;
  std::size_t buffer_size_;
  std::optional<std::string> metadata_;
};

// The writer of one chunk pair. Owned by one holder and moved, never copied; used
// by one thread at a time. Letting go of it flushes and cuts the ".bin" back to the
// last event that reached the index.
class WriteChunkFile {
 public:
  WriteChunkFile(WriteChunkFile&& other) noexcept = default;
  WriteChunkFile& operator=(WriteChunkFile&& other) noexcept;
  WriteChunkFile(const WriteChunkFile&) = delete;
  WriteChunkFile& operator=(const WriteChunkFile&) = delete;
  ~WriteChunkFile();

  common::Status<AcquisitionError> write_metadata(std::string_view text);

  // Appends one event. On failure nothing of this event stays behind: no index
  // entry, and the next event goes where this one would have gone.
  common::Status<AcquisitionError> write(std::vector<std::uint8_t> event);
  common::Status<AcquisitionError> write(std::span<const std::uint8_t> event);

  // Whether the event ends strictly before the capacity.
  bool can_fit(std::span<const std::uint8_t> event) const;
  bool can_fit(std::size_t event_length) const;

  // Bytes not yet handed to the files: buffered event bytes plus the index entries
  // held back until their events are in the ".bin". Non-zero whenever a `flush`
  // would make something visible to readers.
  std::size_t unwritten_amount() const {
    return (last_event_offset_ - file_offset_) + pending_.size() * IndexEntry::kSize;
  }

  // Extends the ".bin" to the capacity, once per writer.
  common::Status<AcquisitionError> allocate();
  // Hands buffered event bytes to the ".bin", then their index entries to the ".idx".
  common::Status<AcquisitionError> flush();
  // Flushes and cuts the ".bin" back to the end of the last event.
  common::Status<AcquisitionError> truncate();
  // Closes the chunk as letting go of it does, but says whether the
  // finalization succeeded; on failure the chunk stays open (see abandon).
  common::Status<AcquisitionError> finish();
  // Closes the chunk where it cannot go on: the events not yet in the ".idx" are
  // dropped (how many is returned), and the pair ends at the last event readers
  // can see. A pair that took no event at all is emptied, so its number is free
  // again.
  std::size_t abandon();

  // "WriteChunkFile { allocated: .., bin_file: .., buffering: .., capacity: ..,
  // last_event_offset: .., unwritten_amount: .. }"
  std::string debug() const;

  bool allocated() const { return allocated_; }
  std::size_t buffering() const { return buffering_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t last_event_offset() const { return last_event_offset_; }
  // Events whose entries have reached the ".idx": what readers see.
  std::size_t indexed_events() const { return entries_written_; }

 private:
  friend class WriteChunkFileBuilder;
  WriteChunkFile(io::Fd bin, io::Fd idx, std::filesystem::path bin_path, const WriteChunkFileBuilder& settings);

  common::Status<AcquisitionError> write_event(std::span<const std::uint8_t> event);
  bool write_direct(std::span<const std::uint8_t> event);
  bool flush_window();
  bool flush_all();
  void set_file_offset(std::size_t offset);
  bool publish_entries();
  void close();

  io::Fd bin_file_;
  io::Fd index_file_;
  std::filesystem::path bin_path_;
  bool metadata_sector_written_ = false;
  bool allocated_ = false;
  std::size_t buffering_;
  std::size_t capacity_;
  std::size_t buffer_size_;
  // End of the last event accepted (buffered or written).
  std::size_t last_event_offset_ = 0;
  // End of the bytes handed to the ".bin"; the buffer continues from here.
  std::size_t file_offset_ = 0;
  // End of the last event whose entry is in the ".idx".
  std::size_t published_offset_ = 0;
  // The ".bin" window [window_start_, window_start_ + buffer_size_) mirrored in
  // memory; window_start_ is a multiple of buffer_size_. The bytes from file_offset_
  // to last_event_offset_ wait here. Windows reach the file whole and aligned, which
  // lets the page cache take them in large folios instead of page by page.
  io::PageBytes buffer_;
  std::size_t window_start_ = 0;
  // Entries not yet in the ".idx", in order, each packed as its 8 bytes on disk;
  // and how many entries the ".idx" holds.
  std::vector<std::uint64_t> pending_;
  std::size_t entries_written_ = 0;
};

// Where an event's bytes lie: a descriptor of its ".bin" of its own, and the
// span of them in it, for a caller that hands them on a piece at a time.
struct EventInFile {
  io::Fd bin;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// An event as a server reads it: its bytes in memory, or, when it is longer
// than the reader may hold, where they lie. A read then holds a bounded buffer
// whatever length an entry claims: a ".bin" lengthened by a truncation
// passes the check of any entry within it while it takes nothing on disk.
struct EventOut {
  std::string bytes;
  std::optional<EventInFile> in_file;
};

// The reader of one chunk pair: two read-only handles, nothing else kept.
class ReadChunkFile {
 public:
  static common::Result<ReadChunkFile, AcquisitionError> open(const std::filesystem::path& bin,
                                                              const std::filesystem::path& idx);
  static common::Result<ReadChunkFile, AcquisitionError> open_with_index(const Location& location, std::size_t chunk);
  static common::Result<ReadChunkFile, AcquisitionError> open_with_index(const Directory& directory, std::size_t chunk);
  // The pair of chunk `chunk` in the directory open as `directory`: both
  // regular files of that directory itself, no link followed. With
  // Waiting::Refused, opened only from what the kernel holds in memory. The
  // error number otherwise: ENOENT for a missing file, EAGAIN where opening
  // would wait for the disk, EINVAL for anything but a regular file.
  static common::Result<ReadChunkFile, int> open_own(int directory, std::size_t chunk, io::Waiting waiting);

  // Whole entries in the ".idx"; trailing bytes are not counted.
  common::Result<std::size_t, AcquisitionError> len() const;
  common::Result<IndexEntry, AcquisitionError> entry(std::size_t index) const;
  // A copy of the event's bytes.
  common::Result<std::vector<std::uint8_t>, AcquisitionError> get(std::size_t index) const;

  enum class Read : std::uint8_t { Done, Unreadable, WouldWait, OutOfResources };
  // The event into `out` for a caller that knows the event is indexed: the
  // ".idx" is not measured, and an entry that comes short is Unreadable. The
  // entry is checked against the ".bin"'s size as `get` checks it, before
  // anything is allocated or opened: an entry reaching past its end is
  // Unreadable, as `get` answers IndexOutOfBounds, on every road. An event of
  // at most `in_memory` bytes is read into `out.bytes` (resized to them) as
  // `get` reads it; a longer one is left in the file (`out.in_file`, a new
  // descriptor: OutOfResources when none could be had). With
  // Waiting::Refused, a read that finds its pages outside memory, or comes
  // short (which only a read that may wait tells apart from the end of the
  // file), is WouldWait.
  Read read_into(std::size_t index, EventOut& out, io::Waiting waiting, std::size_t in_memory) const;

 private:
  ReadChunkFile(io::Fd bin, io::Fd idx) : bin_file_(std::move(bin)), index_file_(std::move(idx)) {}
  static common::Result<ReadChunkFile, AcquisitionError> open_pair(const Directory& bin_directory, std::string_view bin,
                                                                   const Directory& idx_directory,
                                                                   std::string_view idx);

  io::Fd bin_file_;
  io::Fd index_file_;
};

}  // namespace velloc::acquisition::chunk
