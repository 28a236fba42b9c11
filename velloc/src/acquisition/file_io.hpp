// Whole-file reads and replacing writes for the small files of an acquisition
// ("metadata.yml" and the misc-data items).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "util/result.hpp"

namespace velloc::acquisition::file_io {

// The whole content of a file, read up to its end at the time of reading. A
// directory is refused with EISDIR.
Result<std::string, std::error_code> read_text(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>, std::error_code> read_bytes(const std::filesystem::path& path);

// Writes `data` as the whole content of `directory`/`name`. The bytes go to a
// hidden temporary file beside the target, reach the disk, and are then renamed
// into place: readers and a crash see the old content or the new one, never a part.
Status<std::error_code> replace_file(const std::filesystem::path& directory, const std::string& name,
                                     std::span<const std::uint8_t> data);

}  // namespace velloc::acquisition::file_io
