// Log files that start anew every UTC hour (or day): "<prefix>.<YYYY-MM-DD-HH>"
// (or "<prefix>.<YYYY-MM-DD>") in one folder. Existing files are appended to
// and old files are never deleted. Each line is filed by its own timestamp,
// so the hour change does not depend on when the writer gets round to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"
#include "logging/record.hpp"

namespace logging {

enum class LogFileInterval : std::uint8_t { Hourly = 0, Daily = 1 };

// "proc <pid>"
std::string log_file_prefix(long pid);
std::string log_file_name(std::string_view prefix, LogFileInterval interval, Clock::time_point time);

class RollingFile {
 public:
  // Creates the folder when missing and opens the file for `now`.
  static common::Result<RollingFile, std::error_code> open(std::filesystem::path dir, std::string prefix,
                                                           LogFileInterval interval, Clock::time_point now);

  RollingFile(RollingFile&& other) noexcept;
  RollingFile& operator=(RollingFile&& other) noexcept;
  ~RollingFile();

  // Buffered: the bytes reach the file on `flush` or when the buffer fills.
  void write(std::string_view line, Clock::time_point time);
  void flush();

  const std::filesystem::path& current_path() const { return path_; }
  // The current file's descriptor, for asking its file system.
  int fd() const { return fd_; }

 private:
  RollingFile(std::filesystem::path dir, std::string prefix, LogFileInterval interval);
  std::error_code open_period(Clock::time_point time);
  void close();

  std::filesystem::path dir_;
  std::string prefix_;
  LogFileInterval interval_;
  std::filesystem::path path_;
  std::int64_t period_ = 0;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace logging
