// A CSV writer over a file descriptor: comma-separated, "\n"-terminated, fields
// quoted only when they must be, and every record as wide as the first.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "velloc/error.hpp"

namespace velloc::csv {

class CsvWriter {
 public:
  // Takes ownership of `fd`.
  explicit CsvWriter(int fd);
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // Record assembly: begin, add fields, end. The record is checked against the
  // first record's width when it ends.
  void begin_record();
  void field(std::string_view text);
  // A field whose text is known to need no quoting (numbers, header names).
  void plain_field(std::string_view text);
  common::Status<ExportError> end_record();

  // A record formatted in place: `record_space` gives room for `max_bytes`
  // characters, the caller writes fields that need no quoting, joined by
  // commas, and hands the end of its text and the number of fields to
  // `commit_record`. Nothing of a record that is refused stays behind.
  char* record_space(std::size_t max_bytes) {
    record_end_ = size_;
    return reserve(max_bytes + 1);  // and the terminator
  }
  common::Status<ExportError> commit_record(const char* end, std::size_t fields) {
    if (static_cast<std::ptrdiff_t>(fields) != expected_fields_) KESTROVA_TRY(check_width(fields));
    std::size_t length = static_cast<std::size_t>(end - buffer_.data());
    buffer_[length++] = '\n';
    size_ = record_end_ = length;
    if (size_ >= kFlushThreshold) return flush_buffer();
    return {};
  }

  // Writes out everything buffered and closes the file; a failure of that last
  // write is reported, not swallowed.
  common::Status<ExportError> finish();

 private:
  // Records are gathered until this much text is pending, then written at once.
  static constexpr std::size_t kFlushThreshold = 256 * 1024;

  char* reserve(std::size_t bytes) {
    if (buffer_.size() - record_end_ < bytes) grow(bytes);
    return buffer_.data() + record_end_;
  }
  void grow(std::size_t bytes);
  void separator();
  common::Status<ExportError> check_width(std::size_t fields);
  common::Status<ExportError> flush_buffer();

  int fd_;
  std::vector<char> buffer_;
  std::size_t size_ = 0;        // bytes in `buffer_` that hold complete records
  std::size_t record_end_ = 0;  // end of the record being assembled by fields
  std::size_t fields_in_record_ = 0;
  std::ptrdiff_t expected_fields_ = -1;
  bool failed_ = false;
};

}  // namespace velloc::csv
