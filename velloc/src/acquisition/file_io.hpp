// Whole-file reads and replacing writes for the small files of an acquisition
// ("metadata.yml" and the misc-data items).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "acquisition/chunk_io.hpp"
#include "acquisition/location.hpp"
#include "util/result.hpp"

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
// allows) for reading, and keeps it only when it is a regular file: a directory is refused with EISDIR, anything else with
// `not_regular_file()`. The look at what was opened comes after opening, so
// nothing can be swapped in between, and the opening itself never blocks: a
// FIFO in the file's place would otherwise hold the caller until some process
// writes to it. The files of an acquisition are read only through here, and
// never beyond `size`: a file that grows meanwhile is taken as it was.
Result<RegularFile, std::error_code> open_regular(const Location& directory, std::string_view name);

// The whole content of a regular file, as far as its size when it was opened.
Result<std::string, std::error_code> read_text(const Location& directory, std::string_view name);
Result<std::vector<std::uint8_t>, std::error_code> read_bytes(const Location& directory, std::string_view name);

// Writes `data` as the whole content of `directory`/`name`. The bytes go to a
// hidden temporary file beside the target, reach the disk, and are then renamed
// into place: readers and a crash see the old content or the new one, never a part.
// The temporary is created afresh and both steps work inside the directory as
// opened, so a link in either place is never written through.
Status<std::error_code> replace_file(const Location& directory, const std::string& name,
                                     std::span<const std::uint8_t> data);

}  // namespace velloc::acquisition::file_io
