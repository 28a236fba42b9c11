// A CSV writer over a file descriptor: comma-separated, "\n"-terminated, fields
// quoted only when they must be, and every record as wide as the first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "util/result.hpp"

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
  void begin_record() { fields_in_record_ = 0; }
  void field(std::string_view text);
  // A field whose text is known to need no quoting (numbers, header names).
  void plain_field(std::string_view text);
  Status<ExportError> end_record();

  // Writes out everything buffered and closes the file; a failure of that last
  // write is reported, not swallowed.
  Status<ExportError> finish();

 private:
  void separator();
  Status<ExportError> flush_buffer();

  int fd_;
  std::string buffer_;
  std::size_t fields_in_record_ = 0;
  std::size_t record_start_ = 0;
  std::ptrdiff_t expected_fields_ = -1;
  bool failed_ = false;
};

}  // namespace velloc::csv
