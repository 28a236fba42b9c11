#include "velloc/acquisition/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <random>

namespace velloc::acquisition::file_io {
namespace {

using chunk::io::Fd;

// A short write may leave errno untouched; it is still a failure.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// A temporary file is named ".<target><kTemporaryMark><what makes it unique>".
constexpr std::string_view kTemporaryMark = ".tmp-";

// Unique within the process by the counter, across processes by the pid and a random part.
std::string temporary_name(const std::string& name) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format(".{}{}{}-{}-{:x}", name, kTemporaryMark, ::getpid(), counter.fetch_add(1), random() & 0xffffffu);
}

ssize_t read_some(int fd, char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

class NotRegularCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velloc.file"; }
  std::string message(int) const override { return "not a regular file"; }
};

template <class Bytes>
common::Result<Bytes, std::error_code> read_whole(const Directory& directory, std::string_view name) {
  auto file = open_regular(directory, name);
  if (!file.ok()) return common::Err{file.error()};
  Bytes content(static_cast<std::size_t>(file->size), 0);
  std::size_t filled = 0;
  while (filled < content.size()) {
    char* at = reinterpret_cast<char*>(content.data()) + filled;
    const ssize_t n = read_some(file->fd.get(), at, content.size() - filled);
    if (n < 0) return common::Err{last_error()};
    if (n == 0) break;  // it shrank since it was opened
    filled += static_cast<std::size_t>(n);
  }
  content.resize(filled);
  return content;
}

}  // namespace

std::optional<std::string_view> temporary_target(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::size_t mark = name.find(kTemporaryMark, 1);
  if (mark == std::string_view::npos || mark == 1) return std::nullopt;
  return name.substr(1, mark - 1);
}

std::error_code not_regular_file() {
  static const NotRegularCategory category;
  return {1, category};
}

common::Result<RegularFile, std::error_code> open_regular(const Directory& directory, std::string_view name,
                                                          chunk::io::Waiting waiting) {
  constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  Fd fd = waiting == chunk::io::Waiting::Refused ? directory.open_cached(name, kReadFlags)
                                                 : directory.open(name, kReadFlags);
  if (!fd.valid()) return common::Err{last_error()};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::Err{last_error()};
  if (S_ISDIR(st.st_mode)) return common::Err{std::make_error_code(std::errc::is_a_directory)};
  if (!S_ISREG(st.st_mode)) return common::Err{not_regular_file()};
  // Reads of a regular file do not heed the flag on most file systems; on
  // those that do, a read must wait for its data rather than fail.
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return common::Err{last_error()};
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

common::Result<std::string, std::error_code> read_text(const Directory& directory, std::string_view name) {
  return read_whole<std::string>(directory, name);
}

common::Result<std::vector<std::uint8_t>, std::error_code> read_bytes(const Directory& directory,
                                                                      std::string_view name) {
  return read_whole<std::vector<std::uint8_t>>(directory, name);
}

common::Result<Replacement, std::error_code> Replacement::begin(const Directory& directory, const std::string& name) {
  std::string temporary = temporary_name(name);
  Fd fd = directory.open(temporary, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!fd.valid()) return common::Err{last_error()};
  return Replacement(directory, std::move(fd), std::move(temporary), name);
}

Replacement::~Replacement() { discard(); }

void Replacement::discard() {
  fd_.reset();
  if (!temporary_.empty()) directory_.unlink(temporary_);
  temporary_.clear();
}

common::Status<std::error_code> Replacement::append(std::span<const std::uint8_t> data) {
  errno = 0;
  if (chunk::io::pwrite_all(fd_.get(), data.data(), data.size(), written_) != data.size()) {
    auto error = last_error();
    discard();
    return common::Err{error};
  }
  written_ += data.size();
  start_writeback();
  return {};
}

// The appended bytes start for the disk every few MiB rather than all at the
// commit: the disk then writes while the next bytes arrive, and the commit's
// flush waits only for the last of them. This only starts the writing; one
// that cannot start is left to the flush, which reports what fails.
void Replacement::start_writeback() {
  if (written_ - started_ < kWritebackStep) return;
  ::sync_file_range(fd_.get(), static_cast<off_t>(started_), static_cast<off_t>(written_ - started_),
                    SYNC_FILE_RANGE_WRITE);
  started_ = written_;
}

common::Status<std::error_code> Replacement::commit() {
  errno = 0;
  std::error_code error;
  if (::fdatasync(fd_.get()) != 0) error = last_error();
  fd_.reset();
  if (!error) {
    if (const int failed = directory_.rename(temporary_, target_); failed != 0)
      error = {failed, std::generic_category()};
  }
  if (error) {
    discard();
    return common::Err{error};
  }
  temporary_.clear();
  return {};
}

common::Status<std::error_code> replace_file(const Directory& directory, const std::string& name,
                                             std::span<const std::uint8_t> data) {
  auto replacement = Replacement::begin(directory, name);
  if (!replacement.ok()) return common::Err{replacement.error()};
  if (auto appended = replacement->append(data); !appended.ok()) return appended;
  return replacement->commit();
}

}  // namespace velloc::acquisition::file_io
