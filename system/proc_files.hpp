// Whole-file reads of the kernel's small text files, and the few tokenisers
// their formats need. Nothing here throws: a file that cannot be read is absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova_srv::system {

// The file's bytes; nothing when it cannot be opened or read.
std::optional<std::string> read_text(const std::filesystem::path& path);

std::string_view trim(std::string_view text);

// Takes the first line off `text` and returns it without its line break.
std::string_view next_line(std::string_view& text);

// Blank- or tab-separated fields of one line.
std::vector<std::string_view> split_fields(std::string_view line);

// Decimal digits only; nothing for an empty text, a sign or an overflow.
std::optional<std::uint64_t> to_u64(std::string_view digits);

// A non-negative decimal number such as "2095.978"; nothing for anything else.
std::optional<double> to_real(std::string_view text);

// The value of the first line "<key>:<value>" of `text`, trimmed ("VmRSS:  12 kB" gives "12 kB").
std::optional<std::string_view> keyed_value(std::string_view text, std::string_view key);

// The unit of the sizes in /proc files ("kB").
inline constexpr std::uint64_t kKiB = 1024;

// The leading number of a keyed value ("12 kB" gives 12).
std::optional<std::uint64_t> keyed_u64(std::string_view text, std::string_view key);

}  // namespace kestrova_srv::system
