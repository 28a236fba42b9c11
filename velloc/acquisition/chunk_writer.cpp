#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/debug_text.hpp"
#include "logging/logging.hpp"
#include "velloc/acquisition/chunk.hpp"

namespace velloc::acquisition::chunk {

namespace {

constexpr std::string_view kTarget = "velloc::acquisition::chunk";

std::size_t default_buffering() {
  long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(page > 0 ? page : 4096) * 256;
}

AcquisitionError error(AcquisitionError::Kind kind) { return AcquisitionError(kind); }

// Reports the failure of a logged operation inside its span and hands it on.
common::Status<AcquisitionError> logged_failure(const logging::Span& span, AcquisitionError::Kind kind) {
  AcquisitionError e(kind);
  logging::error_event(kTarget, span, e.display());
  return common::Err{std::move(e)};
}

// Creates a file, or opens one that must not hold data yet (checked again on
// the open handle, in case it was written since it was looked at). Creation is
// exclusive and the opening never follows a link, so whatever stands in the
// file's place (a link leading elsewhere, dangling or not) is never written;
// nor is a file with another name (a hard link), whose other name may lie
// anywhere on the file system.
common::Result<io::Fd, AcquisitionError> open_empty(const Directory& directory, std::string_view name, int access) {
  io::Fd fd = directory.open(name, access | O_CREAT | O_EXCL, 0644);
  if (fd.valid()) return fd;
  if (errno != EEXIST) return common::Err{error(AcquisitionError::Kind::InvalidPath)};
  fd = directory.open(name, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return common::Err{error(AcquisitionError::Kind::InvalidPath)};
  if (st.st_size > 0) return common::Err{error(AcquisitionError::Kind::AlreadyExists)};
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return common::Err{error(AcquisitionError::Kind::InvalidPath)};
  return fd;
}

}  // namespace

// ---- builder ---------------------------------------------------------------

WriteChunkFileBuilder::WriteChunkFileBuilder() : WriteChunkFileBuilder(kDefaultCapacity) {}

WriteChunkFileBuilder::WriteChunkFileBuilder(std::size_t capacity)
    : capacity_(std::min(capacity, kMaxCapacity)), buffering_(default_buffering()), buffer_size_(buffering_) {}

WriteChunkFileBuilder WriteChunkFileBuilder::with_capacity(std::size_t capacity) {
  return WriteChunkFileBuilder(capacity);
}

WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::string_view text) {
  metadata_ = std::string(text);
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::buffer_size(std::size_t bytes) {
  buffer_size_ = std::max<std::size_t>(1, (bytes + io::kPage - 1) / io::kPage) * io::kPage;
  return *this;
}

common::Result<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(const Location& location,
                                                                             std::size_t chunk) const {
  const auto directory = location.directory();
  if (!directory.ok()) return common::Err{error(AcquisitionError::Kind::InvalidPath)};
  return open(*directory, chunk);
}

common::Result<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(const Directory& directory,
                                                                             std::size_t chunk) const {
  const std::string bin = bin_name(chunk);
  const std::string idx = idx_name(chunk);

  // Looked at before anything is created, so a refused pair is left as it was;
  // anything else in the way shows up when opening.
  if (io::presence(directory, bin) == io::Presence::FileWithData ||
      io::presence(directory, idx) == io::Presence::FileWithData)
    return common::Err{error(AcquisitionError::Kind::AlreadyExists)};

  auto bin_fd = open_empty(directory, bin, O_RDWR);
  if (!bin_fd.ok()) return common::Err{std::move(bin_fd).error()};
  auto idx_fd = open_empty(directory, idx, O_WRONLY);
  if (!idx_fd.ok()) return common::Err{std::move(idx_fd).error()};

  WriteChunkFile writer(std::move(*bin_fd), std::move(*idx_fd), directory.path() / bin, *this);
  if (metadata_) KESTROVA_TRY(writer.write_metadata(*metadata_));
  return writer;
}

// ---- writer ----------------------------------------------------------------

namespace {

static_assert(std::endian::native == std::endian::little, "pending index entries are kept in their on-disk byte order");

std::uint64_t packed(std::uint64_t offset, std::size_t length) { return offset | (std::uint64_t{length} << 32); }
std::uint64_t packed_end(std::uint64_t entry) { return (entry & 0xFFFF'FFFFu) + (entry >> 32); }

}  // namespace

WriteChunkFile::WriteChunkFile(io::Fd bin, io::Fd idx, std::filesystem::path bin_path,
                               const WriteChunkFileBuilder& settings)
    : bin_file_(std::move(bin)),
      index_file_(std::move(idx)),
      bin_path_(std::move(bin_path)),
      buffering_(settings.buffering()),
      capacity_(settings.capacity()),
      buffer_size_(settings.buffer_size()),
      buffer_(settings.buffer_size()) {}

WriteChunkFile& WriteChunkFile::operator=(WriteChunkFile&& other) noexcept {
  if (this == &other) return *this;
  close();
  bin_file_ = std::move(other.bin_file_);
  index_file_ = std::move(other.index_file_);
  bin_path_ = std::move(other.bin_path_);
  metadata_sector_written_ = other.metadata_sector_written_;
  allocated_ = other.allocated_;
  buffering_ = other.buffering_;
  capacity_ = other.capacity_;
  buffer_size_ = other.buffer_size_;
  last_event_offset_ = other.last_event_offset_;
  file_offset_ = other.file_offset_;
  published_offset_ = other.published_offset_;
  buffer_ = std::move(other.buffer_);
  window_start_ = other.window_start_;
  pending_ = std::move(other.pending_);
  entries_written_ = other.entries_written_;
  return *this;
}

WriteChunkFile::~WriteChunkFile() { close(); }

void WriteChunkFile::close() {
  if (!bin_file_.valid()) return;
  if (!truncate()) {
    // Whatever could not be flushed is lost; cut back to what the index describes
    // so the closed pair stays consistent.
    io::set_length(bin_file_.get(), published_offset_);
  }
  // A refused entry may have left part of itself behind the last whole one.
  io::set_length(index_file_.get(), entries_written_ * IndexEntry::kSize);
  bin_file_.reset();
  index_file_.reset();
}

common::Status<AcquisitionError> WriteChunkFile::finish() {
  if (!bin_file_.valid()) return {};
  KESTROVA_TRY(truncate());
  io::set_length(index_file_.get(), entries_written_ * IndexEntry::kSize);
  bin_file_.reset();
  index_file_.reset();
  return {};
}

std::size_t WriteChunkFile::abandon() {
  if (!bin_file_.valid()) return 0;
  const std::size_t dropped = pending_.size();
  pending_.clear();
  // Without an event the pair holds nothing worth keeping: emptied, it is free
  // for the next chunk opened.
  io::set_length(bin_file_.get(), entries_written_ == 0 ? 0 : published_offset_);
  io::set_length(index_file_.get(), entries_written_ * IndexEntry::kSize);
  last_event_offset_ = file_offset_ = published_offset_;
  bin_file_.reset();
  index_file_.reset();
  return dropped;
}

common::Status<AcquisitionError> WriteChunkFile::write_metadata(std::string_view text) {
  if (metadata_sector_written_) return common::Err{error(AcquisitionError::Kind::MetadataAlreadyWritten)};
  if (text.size() > kMaxCapacity - MetadataSectorHeader::kSize)
    return common::Err{error(AcquisitionError::Kind::CreationError)};

  MetadataSectorHeader header;
  header.metadata_sector_length = static_cast<std::uint32_t>(text.size());
  const auto head = header.to_bytes();
  const auto* body = reinterpret_cast<const std::uint8_t*>(text.data());
  if (io::pwrite_all(bin_file_.get(), head.data(), head.size(), file_offset_) != head.size() ||
      io::pwrite_all(bin_file_.get(), body, text.size(), file_offset_ + head.size()) != text.size())
    return common::Err{error(AcquisitionError::Kind::CreationError)};

  set_file_offset(file_offset_ + head.size() + text.size());
  last_event_offset_ = published_offset_ = file_offset_;
  metadata_sector_written_ = true;
  return {};
}

bool WriteChunkFile::can_fit(std::size_t event_length) const {
  // The capacity is at most 2^32 - 1, so the sum below cannot wrap.
  if (event_length >= capacity_) return false;
  return last_event_offset_ + event_length < capacity_;
}

bool WriteChunkFile::can_fit(std::span<const std::uint8_t> event) const { return can_fit(event.size()); }

common::Status<AcquisitionError> WriteChunkFile::write(std::vector<std::uint8_t> event) { return write_event(event); }

common::Status<AcquisitionError> WriteChunkFile::write(std::span<const std::uint8_t> event) {
  return write_event(event);
}

common::Status<AcquisitionError> WriteChunkFile::write_event(std::span<const std::uint8_t> event) {
  if (!metadata_sector_written_) return common::Err{error(AcquisitionError::Kind::MetadataMissing)};
  if (!can_fit(event.size())) return common::Err{error(AcquisitionError::Kind::FullChunk)};
  if (!allocated_) KESTROVA_TRY(allocate());

  const std::size_t size = event.size();
  if (size >= buffer_size_) {
    if (!flush_all() || !write_direct(event)) return common::Err{error(AcquisitionError::Kind::WriteError)};
    return {};
  }

  // The event may run past the window's end: its head completes the window,
  // which goes to the file, and its tail opens the next one. Until the window is
  // written nothing is recorded, so a failure leaves no trace of the event.
  const std::size_t at = last_event_offset_ - window_start_;
  const std::size_t head = std::min(size, buffer_size_ - at);
  if (head > 0) std::memcpy(buffer_.get() + at, event.data(), head);
  if (head < size) {
    if (!flush_window()) return common::Err{error(AcquisitionError::Kind::WriteError)};
    std::memcpy(buffer_.get(), event.data() + head, size - head);
  }
  pending_.push_back(packed(last_event_offset_, size));
  last_event_offset_ += size;
  return {};
}

// An event too large for the buffer goes straight to the file. The buffer is empty
// and every earlier entry published when this runs, so undoing it touches only
// this event.
bool WriteChunkFile::write_direct(std::span<const std::uint8_t> event) {
  const std::size_t start = file_offset_;
  if (io::pwrite_all(bin_file_.get(), event.data(), event.size(), start) != event.size()) return false;

  pending_.push_back(packed(start, event.size()));
  set_file_offset(start + event.size());
  if (!publish_entries()) {
    // The bytes stay in the file unreferenced; the next event overwrites them.
    pending_.clear();
    set_file_offset(start);
    return false;
  }
  last_event_offset_ = file_offset_;
  return true;
}

void WriteChunkFile::set_file_offset(std::size_t offset) {
  file_offset_ = offset;
  window_start_ = offset - offset % buffer_size_;
}

// Writes the rest of the current window, whose memory is full up to its end. On
// failure nothing changes and the window is written again at the next attempt;
// a partly written copy is never referenced by an entry.
bool WriteChunkFile::flush_window() {
  const std::size_t end = window_start_ + buffer_size_;
  const std::size_t count = end - file_offset_;
  if (io::pwrite_all(bin_file_.get(), buffer_.get() + (file_offset_ - window_start_), count, file_offset_) != count)
    return false;
  set_file_offset(end);
  if (publish_entries()) return true;
  // The window went out with the head of the event now being refused: only what
  // came before it counts as written, and the next event overwrites the rest.
  set_file_offset(last_event_offset_);
  return false;
}

bool WriteChunkFile::flush_all() {
  const std::size_t count = last_event_offset_ - file_offset_;
  if (count > 0) {
    if (io::pwrite_all(bin_file_.get(), buffer_.get() + (file_offset_ - window_start_), count, file_offset_) != count)
      return false;
    set_file_offset(last_event_offset_);
  }
  return publish_entries();
}

// Hands over the pending entries whose events lie wholly in the file. Entries
// that got through whole stay published; the rest are retried from the first
// one missing.
bool WriteChunkFile::publish_entries() {
  std::size_t ready = pending_.size();
  while (ready > 0 && packed_end(pending_[ready - 1]) > file_offset_) --ready;
  if (ready == 0) return true;

  const std::size_t size = ready * IndexEntry::kSize;
  const std::size_t done = io::pwrite_all(index_file_.get(), reinterpret_cast<const std::uint8_t*>(pending_.data()),
                                          size, entries_written_ * IndexEntry::kSize);
  const std::size_t whole = done / IndexEntry::kSize;
  if (whole > 0) published_offset_ = packed_end(pending_[whole - 1]);
  entries_written_ += whole;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  return whole == ready;
}

common::Status<AcquisitionError> WriteChunkFile::allocate() {
  if (allocated_) return {};
  logging::Span span(kTarget, "allocate", {{"self", debug()}});
  logging::emit(logging::Level::Debug, kTarget, span,
                fmt::format("Allocating chunk with capacity {} MB", capacity_ / 1'000'000));
  if (!io::set_length(bin_file_.get(), capacity_)) return logged_failure(span, AcquisitionError::Kind::WriteError);
  allocated_ = true;
  return {};
}

common::Status<AcquisitionError> WriteChunkFile::flush() {
  if (!flush_all()) return common::Err{error(AcquisitionError::Kind::WriteError)};
  return {};
}

common::Status<AcquisitionError> WriteChunkFile::truncate() {
  logging::Span span(kTarget, "truncate", {{"self", debug()}});
  logging::emit(logging::Level::Debug, kTarget, span, "Finalizing chunk");
  if (!flush_all()) return logged_failure(span, AcquisitionError::Kind::WriteError);
  if (!io::set_length(bin_file_.get(), last_event_offset_))
    return logged_failure(span, AcquisitionError::Kind::WriteError);
  return {};
}

std::string WriteChunkFile::debug() const {
  return fmt::format(
      "WriteChunkFile {{ allocated: {}, bin_file: File {{ fd: {}, path: {}, read: true, write: true }}, "
      "buffering: {}, capacity: {}, last_event_offset: {}, unwritten_amount: {} }}",
      allocated_, bin_file_.get(), common::debug_path(bin_path_), buffering_, capacity_, last_event_offset_,
      unwritten_amount());
}

}  // namespace velloc::acquisition::chunk
