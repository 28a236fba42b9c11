/*
 * Files log lines by their own UTC timestamps into hourly or daily files, through one in-memory
 * buffer. write turns each timestamp into a period number. A larger number than the current one
 * makes open_period open the next file, flushing the buffer into the old descriptor before
 * swapping it. Buffered bytes reach the file once they pass kFlushThreshold, on flush, on a period
 * change or on close.
 */
#include "logging/rolling_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "logging/fd_write.hpp"

namespace logging {
namespace {

constexpr std::size_t kFlushThreshold = 64 * 1024;

// Hours or days since the epoch: 13:05 and 13:59:59 on one day share an hourly period, and 14:00
// is one more.
std::int64_t period_of(LogFileInterval interval, Clock::time_point time) {
  using namespace std::chrono;
  if (interval == LogFileInterval::Daily) return floor<days>(time).time_since_epoch().count();
  return floor<hours>(time).time_since_epoch().count();
}

}  // namespace

std::string log_file_prefix(long pid) { return fmt::format("proc {}", pid); }

std::string log_file_name(std::string_view prefix, LogFileInterval interval, Clock::time_point time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  std::string name = fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  if (interval == LogFileInterval::Hourly)
    fmt::format_to(std::back_inserter(name), "-{:02}", floor<hours>(time - day).count());
  return name;
}

RollingFile::RollingFile(std::filesystem::path dir, std::string prefix, LogFileInterval interval)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), interval_(interval) {}

common::Result<RollingFile, std::error_code> RollingFile::open(std::filesystem::path dir, std::string prefix,
                                                               LogFileInterval interval, Clock::time_point now) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return common::Err{ec};
  RollingFile file(std::move(dir), std::move(prefix), interval);
  // An empty error code means the file opened.
  if (auto opened = file.open_period(now)) return common::Err{opened};
  return file;
}

RollingFile::RollingFile(RollingFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      prefix_(std::move(other.prefix_)),
      interval_(other.interval_),
      path_(std::move(other.path_)),
      period_(other.period_),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)) {}

RollingFile& RollingFile::operator=(RollingFile&& other) noexcept {
  if (this == &other) return *this;
  // Flushes this object's own buffer into its own file before taking the other's state.
  close();
  dir_ = std::move(other.dir_);
  prefix_ = std::move(other.prefix_);
  interval_ = other.interval_;
  path_ = std::move(other.path_);
  period_ = other.period_;
  fd_ = std::exchange(other.fd_, -1);
  buffer_ = std::move(other.buffer_);
  return *this;
}

RollingFile::~RollingFile() { close(); }

void RollingFile::close() {
  if (fd_ < 0) return;
  flush();
  ::close(fd_);
  fd_ = -1;
}

std::error_code RollingFile::open_period(Clock::time_point time) {
  std::filesystem::path path = dir_ / log_file_name(prefix_, interval_, time);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    // The folder was removed while the process ran: make it again.
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0) return {errno, std::generic_category()};
  // Flushing before the swap keeps lines of the old period in the old file; on a failed open the
  // function has already returned, and the old file stays.
  flush();
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  period_ = period_of(interval_, time);
  return {};
}

// On a failed open, period_ is still set to the new period, so the open is not retried for every
// line of that period.
void RollingFile::write(std::string_view line, Clock::time_point time) {
  // Only forward: a line a little late from another thread stays in the
  // current file instead of reopening the previous one.
  if (period_of(interval_, time) > period_) {
    // Should the new file not open (folder removed, disk full), the lines stay
    // in the current file rather than being lost; the next period tries again.
    if (open_period(time)) period_ = period_of(interval_, time);
  }
  buffer_ += line;
  // The check follows the append, so the buffer may exceed kFlushThreshold by one line before it
  // is written.
  if (buffer_.size() >= kFlushThreshold) flush();
}

void RollingFile::flush() {
  if (fd_ >= 0 && !buffer_.empty()) write_all(fd_, buffer_);
  buffer_.clear();
}

}  // namespace logging
