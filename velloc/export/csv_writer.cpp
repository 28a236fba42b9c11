/*
 * Builds CSV text in one growing buffer and writes it to the descriptor in batches. Fields land
 * after `record_end_`, the end of the record in progress, while `size_` ends the complete records.
 * `commit_record` moves `size_` only once the width check passes and the newline is added, so the
 * next record simply overwrites a refused one. Complete text is written when it passes the flush
 * threshold, and `finish` writes the rest and closes the descriptor.
 */
#include "velloc/export/csv_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace velloc::csv {
namespace {

// A comma, quote, CR or LF forces quoting; any other text, the empty string included, goes out
// bare.
bool needs_quotes(std::string_view text) { return text.find_first_of(",\"\r\n") != std::string_view::npos; }

}  // namespace

CsvWriter::CsvWriter(int fd) : fd_(fd), buffer_(kFlushThreshold + 64 * 1024) {}

CsvWriter::~CsvWriter() {
  if (fd_ >= 0) (void)finish();
}

// Doubling keeps growth amortised; the second term covers one request larger than the whole
// current buffer.
void CsvWriter::grow(std::size_t bytes) { buffer_.resize(std::max(buffer_.size() * 2, record_end_ + bytes)); }

void CsvWriter::begin_record() {
  record_end_ = size_;
  fields_in_record_ = 0;
}

void CsvWriter::separator() {
  if (fields_in_record_++ == 0) return;
  *reserve(1) = ',';
  ++record_end_;
}

void CsvWriter::plain_field(std::string_view text) {
  separator();
  std::memcpy(reserve(text.size()), text.data(), text.size());
  record_end_ += text.size();
}

void CsvWriter::field(std::string_view text) {
  if (!needs_quotes(text)) return plain_field(text);
  separator();
  // At most every character doubled, plus the two quotes.
  char* out = reserve(2 * text.size() + 2);
  char* start = out;
  *out++ = '"';
  for (char c : text) {
    if (c == '"') *out++ = '"';
    *out++ = c;
  }
  *out++ = '"';
  record_end_ += static_cast<std::size_t>(out - start);
}

common::Status<ExportError> CsvWriter::end_record() {
  // The byte after the record must exist, because `commit_record` writes the newline there without
  // checking.
  reserve(1);  // the terminator
  return commit_record(buffer_.data() + record_end_, fields_in_record_);
}

common::Status<ExportError> CsvWriter::check_width(std::size_t fields) {
  if (expected_fields_ < 0) expected_fields_ = static_cast<std::ptrdiff_t>(fields);
  if (static_cast<std::ptrdiff_t>(fields) == expected_fields_) return {};
  return common::Err{ExportError::csv("found record with a different number of fields than the first record")};
}

common::Status<ExportError> CsvWriter::flush_buffer() {
  if (failed_) return common::Err{ExportError::csv("an earlier write failed")};
  std::size_t done = 0;
  while (done < size_) {
    ssize_t n = ::write(fd_, buffer_.data() + done, size_ - done);
    // An interrupted write is retried; any other error, or a zero return, sets `failed_`, and then
    // every later flush refuses.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      return common::Err{
          ExportError::csv(n < 0 ? std::string("write failed: ") + std::strerror(errno) : "write made no progress")};
    }
    done += static_cast<std::size_t>(n);
  }
  size_ = record_end_ = 0;
  return {};
}

common::Status<ExportError> CsvWriter::finish() {
  if (fd_ < 0) return {};
  auto flushed = flush_buffer();
  // The descriptor is closed and forgotten even after a failed flush, so `finish` runs once, and
  // the flush error wins over a close error.
  int rc = ::close(fd_);
  fd_ = -1;
  if (!flushed) return flushed;
  if (rc != 0) return common::Err{ExportError::csv(std::string("close failed: ") + std::strerror(errno))};
  return {};
}

}  // namespace velloc::csv
