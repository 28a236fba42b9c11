#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "velloc/acquisition/chunk.hpp"
#include "velloc/acquisition/file_io.hpp"

namespace velloc::acquisition::chunk {

namespace {

using Kind = AcquisitionError::Kind;

// The size of a regular file as it is right now; anything else (a directory in
// the file's place, which has no descriptor here) cannot be read as a chunk file.
std::int64_t regular_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// One file of the pair. A FIFO or a device in its place does not open, so no
// read blocks on it or runs on without end, and the walk of the chunks ends
// there. A directory in its place opens, as a directory opens read-only, but
// holds no descriptor, so every read of the reader answers `InvalidPath`.
std::optional<io::Fd> open_chunk_file(const Directory& directory, std::string_view name) {
  auto file = file_io::open_regular(directory, name);
  if (file.ok()) return std::move(file->fd);
  if (file.error() == std::errc::is_a_directory) return io::Fd();
  return std::nullopt;
}

// One file of a pair as `open_own` takes it: the error number, or the file.
common::Result<io::Fd, int> open_own_file(int directory, const std::string& name, io::Waiting waiting) {
  const std::uint64_t resolve = RESOLVE_NO_SYMLINKS | (waiting == io::Waiting::Refused ? RESOLVE_CACHED : 0);
  // Non-blocking while opening: a FIFO in the file's place must not hold the opener.
  io::Fd fd = open_beneath(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0, resolve);
  if (!fd.valid()) return common::Err{errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::Err{errno};
  if (!S_ISREG(st.st_mode)) return common::Err{EINVAL};
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return common::Err{errno};
  return fd;
}

// What a positioned read that had to fill `size` bytes tells.
ReadChunkFile::Read read_outcome(std::int64_t got, std::size_t size, io::Waiting waiting) {
  if (got == static_cast<std::int64_t>(size)) return ReadChunkFile::Read::Done;
  return waiting == io::Waiting::Refused ? ReadChunkFile::Read::WouldWait : ReadChunkFile::Read::Unreadable;
}

// What reading the bytes of an entry found.
enum class EventBytes : std::uint8_t { Done, PastTheEnd, Unreadable, WouldWait };

// Whether `entry` lies within the ".bin" `bin` as it is now: an entry that
// reaches past its end is damaged (or the file was cut).
EventBytes check_within(int bin, const IndexEntry& entry) {
  const std::int64_t size = regular_size(bin);
  if (size < 0) return EventBytes::Unreadable;
  if (entry.end() > static_cast<std::uint64_t>(size)) return EventBytes::PastTheEnd;
  return EventBytes::Done;
}

// The bytes `entry` names in the ".bin" `bin` into `out` (resized to them),
// once `check_within` found them there: nothing is allocated for an entry
// that reaches past the end. The one read of an event's bytes, whichever road
// it comes by.
template <class Out>
EventBytes read_checked(int bin, const IndexEntry& entry, Out& out, io::Waiting waiting) {
  out.resize(entry.length);
  const std::int64_t got =
      io::pread_with(waiting, bin, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), entry.offset);
  if (got == static_cast<std::int64_t>(out.size())) return EventBytes::Done;
  // Short where it may not wait: the rest may only be outside memory.
  if (waiting == io::Waiting::Refused) return EventBytes::WouldWait;
  // Short where it may: the file was cut since it was measured.
  return got < 0 ? EventBytes::Unreadable : EventBytes::PastTheEnd;
}

template <class Out>
EventBytes read_event_bytes(int bin, const IndexEntry& entry, Out& out, io::Waiting waiting) {
  const EventBytes within = check_within(bin, entry);
  if (within != EventBytes::Done) return within;
  return read_checked(bin, entry, out, waiting);
}

// The event of `entry` left in the ".bin" `bin`, found there by `check_within`.
ReadChunkFile::Read leave_in_file(int bin, const IndexEntry& entry, EventOut& out) {
  io::Fd own(::fcntl(bin, F_DUPFD_CLOEXEC, 0));
  if (!own.valid())
    return short_of_resources(errno) ? ReadChunkFile::Read::OutOfResources : ReadChunkFile::Read::Unreadable;
  out.bytes.clear();
  out.in_file = EventInFile{std::move(own), entry.offset, entry.length};
  return ReadChunkFile::Read::Done;
}

}  // namespace

common::Result<ReadChunkFile, int> ReadChunkFile::open_own(int directory, std::size_t chunk, io::Waiting waiting) {
  auto bin = open_own_file(directory, bin_name(chunk), waiting);
  if (!bin.ok()) return common::Err{bin.error()};
  auto idx = open_own_file(directory, idx_name(chunk), waiting);
  if (!idx.ok()) return common::Err{idx.error()};
  return ReadChunkFile(std::move(bin).value(), std::move(idx).value());
}

ReadChunkFile::Read ReadChunkFile::read_into(std::size_t index, EventOut& out, io::Waiting waiting,
                                             std::size_t in_memory) const {
  std::uint8_t bytes[IndexEntry::kSize];
  const std::int64_t got =
      io::pread_with(waiting, index_file_.get(), bytes, sizeof bytes, std::uint64_t{index} * IndexEntry::kSize);
  if (const Read read = read_outcome(got, sizeof bytes, waiting); read != Read::Done) return read;
  const IndexEntry entry = IndexEntry::decode(bytes);
  EventBytes found = check_within(bin_file_.get(), entry);
  if (found == EventBytes::Done && entry.length > in_memory) return leave_in_file(bin_file_.get(), entry, out);
  out.in_file.reset();
  if (found == EventBytes::Done) found = read_checked(bin_file_.get(), entry, out.bytes, waiting);
  switch (found) {
    case EventBytes::Done:
      return Read::Done;
    case EventBytes::WouldWait:
      return Read::WouldWait;
    case EventBytes::PastTheEnd:
    case EventBytes::Unreadable:
      return Read::Unreadable;
  }
  return Read::Unreadable;
}

common::Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open_pair(const Directory& bin_directory,
                                                                         std::string_view bin,
                                                                         const Directory& idx_directory,
                                                                         std::string_view idx) {
  std::optional<io::Fd> bin_fd = open_chunk_file(bin_directory, bin);
  if (!bin_fd) return common::Err{AcquisitionError(Kind::InvalidPath)};
  std::optional<io::Fd> idx_fd = open_chunk_file(idx_directory, idx);
  if (!idx_fd) return common::Err{AcquisitionError(Kind::InvalidPath)};
  return ReadChunkFile(std::move(*bin_fd), std::move(*idx_fd));
}

common::Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open(const std::filesystem::path& bin,
                                                                    const std::filesystem::path& idx) {
  const auto bin_directory = Location(bin.parent_path()).directory();
  const auto idx_directory = Location(idx.parent_path()).directory();
  if (!bin_directory.ok() || !idx_directory.ok()) return common::Err{AcquisitionError(Kind::InvalidPath)};
  return open_pair(*bin_directory, bin.filename().native(), *idx_directory, idx.filename().native());
}

common::Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(const Location& location,
                                                                               std::size_t chunk) {
  const auto directory = location.directory();
  if (!directory.ok()) return common::Err{AcquisitionError(Kind::InvalidPath)};
  return open_with_index(*directory, chunk);
}

common::Result<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(const Directory& directory,
                                                                               std::size_t chunk) {
  return open_pair(directory, bin_name(chunk), directory, idx_name(chunk));
}

common::Result<std::size_t, AcquisitionError> ReadChunkFile::len() const {
  const std::int64_t size = regular_size(index_file_.get());
  if (size < 0) return common::Err{AcquisitionError(Kind::InvalidPath)};
  return static_cast<std::size_t>(size) / IndexEntry::kSize;
}

common::Result<IndexEntry, AcquisitionError> ReadChunkFile::entry(std::size_t index) const {
  const std::int64_t size = regular_size(index_file_.get());
  if (size < 0) return common::Err{AcquisitionError(Kind::InvalidPath)};
  if (index >= static_cast<std::size_t>(size) / IndexEntry::kSize)
    return common::Err{AcquisitionError(Kind::IndexOutOfBounds)};

  std::uint8_t bytes[IndexEntry::kSize];
  const std::int64_t got =
      io::pread_all(index_file_.get(), bytes, sizeof bytes, std::uint64_t{index} * IndexEntry::kSize);
  if (got < 0) return common::Err{AcquisitionError(Kind::InvalidPath)};
  // The file shrank since it was measured.
  if (got != static_cast<std::int64_t>(sizeof bytes)) return common::Err{AcquisitionError(Kind::IndexOutOfBounds)};
  return IndexEntry::decode(bytes);
}

common::Result<std::vector<std::uint8_t>, AcquisitionError> ReadChunkFile::get(std::size_t index) const {
  auto found = entry(index);
  if (!found) return common::Err{std::move(found).error()};
  std::vector<std::uint8_t> out;
  switch (read_event_bytes(bin_file_.get(), *found, out, io::Waiting::Allowed)) {
    case EventBytes::Done:
      return out;
    case EventBytes::PastTheEnd:
      return common::Err{AcquisitionError(Kind::IndexOutOfBounds)};
    case EventBytes::Unreadable:
    case EventBytes::WouldWait:
      break;
  }
  return common::Err{AcquisitionError(Kind::InvalidPath)};
}

}  // namespace velloc::acquisition::chunk
