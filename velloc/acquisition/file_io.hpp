// Whole-file reads and replacing writes for the small files of an acquisition
// ("metadata.yml" and the misc-data items).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/free_space.hpp"
#include "common/result.hpp"
#include "velloc/acquisition/chunk_io.hpp"
#include "velloc/acquisition/location.hpp"

namespace velloc::acquisition::file_io {

// The error of a path that names neither a regular file nor a directory (a
// FIFO, a device, a socket): "not a regular file".
std::error_code not_regular_file();

// A regular file opened for reading, and its size when it was opened.
struct RegularFile {
  chunk::io::Fd fd;
  std::uint64_t size = 0;
};

// Opens the entry `name` of `directory` (links followed as far as the directory
// allows) for reading, and keeps it only when it is a regular file: a directory is refused with EISDIR, anything else
// with `not_regular_file()`. The look at what was opened comes after opening, so nothing can be swapped in between, and
// the opening itself never blocks: a FIFO in the file's place would otherwise hold the caller until some process writes
// to it. The files of an acquisition are read only through here, and never beyond `size`: a file that grows meanwhile
// is taken as it was. With Waiting::Refused the opening takes only what the kernel holds in memory (see
// `Directory::open_cached`): any failure then says to ask again where waiting is allowed.
common::Result<RegularFile, std::error_code> open_regular(const Directory& directory, std::string_view name,
                                                          chunk::io::Waiting waiting = chunk::io::Waiting::Allowed);

using common::Space;
using common::space_of;

// The whole content of a regular file, as far as its size when it was opened.
common::Result<std::string, std::error_code> read_text(const Directory& directory, std::string_view name);
common::Result<std::vector<std::uint8_t>, std::error_code> read_bytes(const Directory& directory,
                                                                      std::string_view name);

// The new content of `directory`/`name`, written piece by piece. The bytes go
// to a hidden temporary file beside the target, reach the disk at commit(), and
// are then renamed into place: readers and a crash see the old content or the
// new one, never a part. Dropped before commit(), the temporary file is removed
// and the target is left as it was. The temporary is created afresh and every
// step works below the directory's descriptor, so a link in either place is
// never written through, and a directory renamed meanwhile takes the new
// content (or loses its temporary file) wherever it now is.
class Replacement {
 public:
  static common::Result<Replacement, std::error_code> begin(const Directory& directory, const std::string& name);

  Replacement(Replacement&& other) noexcept
      : directory_(std::move(other.directory_)),
        fd_(std::move(other.fd_)),
        temporary_(std::exchange(other.temporary_, {})),
        target_(std::move(other.target_)),
        written_(other.written_),
        started_(other.started_) {}
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  // Appends `data` to the new content.
  common::Status<std::error_code> append(std::span<const std::uint8_t> data);
  // Puts the new content in place of the old.
  common::Status<std::error_code> commit();
  // The room left on the file system that the new content goes to.
  common::Result<Space, std::error_code> space() const { return space_of(fd_.get()); }
  // The directory the new content goes to.
  const Directory& directory() const { return directory_; }

 private:
  Replacement(Directory directory, chunk::io::Fd fd, std::string temporary, std::string target)
      : directory_(std::move(directory)),
        fd_(std::move(fd)),
        temporary_(std::move(temporary)),
        target_(std::move(target)) {}
  void discard();
  void start_writeback();

  static constexpr std::uint64_t kWritebackStep = 8 << 20;

  Directory directory_;
  chunk::io::Fd fd_;
  std::string temporary_;  // empty once committed or discarded
  std::string target_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // the bytes before this offset are on their way to the disk
};

// The name whose new content the temporary file `name` of a Replacement holds;
// nothing when `name` is no such temporary file.
std::optional<std::string_view> temporary_target(std::string_view name);

// Writes `data` as the whole content of `directory`/`name`, as a Replacement does.
common::Status<std::error_code> replace_file(const Directory& directory, const std::string& name,
                                             std::span<const std::uint8_t> data);

}  // namespace velloc::acquisition::file_io
