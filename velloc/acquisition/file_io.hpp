// Whole-file reads and replacing writes for the small files of an acquisition
// ("metadata.yml" and the misc-data items).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// Opens the entry `name` of `directory` (links followed as far as the location
// allows) for reading, and keeps it only when it is a regular file: a directory is refused with EISDIR, anything else
// with `not_regular_file()`. The look at what was opened comes after opening, so nothing can be swapped in between, and
// the opening itself never blocks: a FIFO in the file's place would otherwise hold the caller until some process writes
// to it. The files of an acquisition are read only through here, and never beyond `size`: a file that grows meanwhile
// is taken as it was.
common::Result<RegularFile, std::error_code> open_regular(const Location& directory, std::string_view name);

// As above, for the entry `name` of the directory open as `directory`, never
// resolved out of it; `resolve` adds RESOLVE_* rules (RESOLVE_CACHED: EAGAIN
// where the opening would wait for the disk).
common::Result<RegularFile, std::error_code> open_regular_below(int directory, std::string_view name,
                                                                std::uint64_t resolve = 0);

// What the file system holding an open file has room for: the bytes a writer
// without privileges may still take, and its size.
struct Space {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
common::Result<Space, std::error_code> space_of(int fd);

// The whole content of a regular file, as far as its size when it was opened.
common::Result<std::string, std::error_code> read_text(const Location& directory, std::string_view name);
common::Result<std::vector<std::uint8_t>, std::error_code> read_bytes(const Location& directory, std::string_view name);

// The new content of `directory`/`name`, written piece by piece. The bytes go
// to a hidden temporary file beside the target, reach the disk at commit(), and
// are then renamed into place: readers and a crash see the old content or the
// new one, never a part. Dropped before commit(), the temporary file is removed
// and the target is left as it was. The temporary is created afresh and both
// steps work inside the directory as opened, so a link in either place is never
// written through.
class Replacement {
 public:
  static common::Result<Replacement, std::error_code> begin(const Location& directory, const std::string& name);
  // In the directory open as `directory` (O_PATH will do), which it keeps and
  // works below: a directory renamed or moved meanwhile gets the new content,
  // or loses the temporary file, where it now is.
  static common::Result<Replacement, std::error_code> begin(chunk::io::Fd directory, const std::string& name);

  Replacement(Replacement&& other) noexcept
      : location_(std::move(other.location_)),
        below_(std::move(other.below_)),
        fd_(std::move(other.fd_)),
        temporary_(std::exchange(other.temporary_, {})),
        target_(std::move(other.target_)),
        written_(other.written_) {}
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  // Appends `data` to the new content.
  common::Status<std::error_code> append(std::span<const std::uint8_t> data);
  // Puts the new content in place of the old.
  common::Status<std::error_code> commit();
  // The room left on the file system that the new content goes to.
  common::Result<Space, std::error_code> space() const { return space_of(fd_.get()); }

 private:
  Replacement(std::optional<Location> location, chunk::io::Fd below, chunk::io::Fd fd, std::string temporary,
              std::string target)
      : location_(std::move(location)),
        below_(std::move(below)),
        fd_(std::move(fd)),
        temporary_(std::move(temporary)),
        target_(std::move(target)) {}
  int rename(const std::string& from, const std::string& to) const;  // 0, or the error number
  void discard();

  // Where it works: in `location_` when set, else below `below_`.
  std::optional<Location> location_;
  chunk::io::Fd below_;
  chunk::io::Fd fd_;
  std::string temporary_;  // empty once committed or discarded
  std::string target_;
  std::uint64_t written_ = 0;
};

// Writes `data` as the whole content of `directory`/`name`, as a Replacement does.
common::Status<std::error_code> replace_file(const Location& directory, const std::string& name,
                                             std::span<const std::uint8_t> data);

}  // namespace velloc::acquisition::file_io
