/*
 * Gathers CSV records in memory and writes them to the owned descriptor in large chunks. Fields go
 * into buffer_ with commas between them. end_record checks each record's width against the first
 * one and drops a record that does not match. Once 64 KiB are pending it flushes; flush_buffer
 * writes only whole records, up to record_start_. finish flushes and closes, and the destructor
 * calls it when the descriptor is still open.
 */
#include "export/csv_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velloc::csv {
namespace {

// Records are gathered until this much text is pending, then written at once.
constexpr std::size_t kFlushThreshold = 64 * 1024;

bool needs_quotes(std::string_view text) {
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

CsvWriter::CsvWriter(int fd) : fd_(fd) { buffer_.reserve(kFlushThreshold + 4096); }

CsvWriter::~CsvWriter() {
  if (fd_ >= 0) (void)finish();
}

void CsvWriter::separator() {
  // The post-increment puts a comma before every field except the first.
  if (fields_in_record_++ > 0) buffer_.push_back(',');
}

void CsvWriter::plain_field(std::string_view text) {
  separator();
  buffer_.append(text);
}

void CsvWriter::field(std::string_view text) {
  if (!needs_quotes(text)) return plain_field(text);
  separator();
  buffer_.push_back('"');
  for (char c : text) {
    // An embedded quote is doubled, so a"b is written as "a""b".
    if (c == '"') buffer_.push_back('"');
    buffer_.push_back(c);
  }
  buffer_.push_back('"');
}

Status<ExportError> CsvWriter::end_record() {
  if (expected_fields_ < 0) expected_fields_ = static_cast<std::ptrdiff_t>(fields_in_record_);
  if (static_cast<std::ptrdiff_t>(fields_in_record_) != expected_fields_) {
    // Cutting back to record_start_ drops the rejected record, so the buffer holds only whole
    // records.
    buffer_.resize(record_start_);
    return Err{ExportError::csv("found record with a different number of fields than the first record")};
  }
  buffer_.push_back('\n');
  record_start_ = buffer_.size();
  if (buffer_.size() >= kFlushThreshold) return flush_buffer();
  return {};
}

Status<ExportError> CsvWriter::flush_buffer() {
  // After one failed write every later flush fails at once, so nothing is written after a gap in
  // the file.
  if (failed_) return Err{ExportError::csv("an earlier write failed")};
  std::size_t done = 0;
  while (done < record_start_) {
    ssize_t n = ::write(fd_, buffer_.data() + done, record_start_ - done);
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return Err{ExportError::csv(n < 0 ? std::string("write failed: ") + std::strerror(errno) : "write made no progress")};
    }
    done += static_cast<std::size_t>(n);
  }
  buffer_.erase(0, record_start_);
  record_start_ = 0;
  return {};
}

Status<ExportError> CsvWriter::finish() {
  if (fd_ < 0) return {};
  auto flushed = flush_buffer();
  // The descriptor is closed even when the flush failed. Setting fd_ to -1 turns later finish
  // calls and the destructor into no-ops.
  int rc = ::close(fd_);
  fd_ = -1;
  // When both steps fail, the flush error is the one reported.
  if (!flushed) return flushed;
  if (rc != 0) return Err{ExportError::csv(std::string("close failed: ") + std::strerror(errno))};
  return {};
}

}  // namespace velloc::csv
