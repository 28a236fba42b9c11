// The debug form of texts and paths in log lines and error debug forms: the text
// in double quotes; quotes and backslashes escaped, tab, carriage return and line
// feed as \t, \r and \n, every other non-printable character as \u{hex}, and a
// byte that is not part of valid UTF-8 as \xhh. The result is always valid UTF-8
// and holds no control character, so client text cannot forge log lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace common {

std::string debug_quote(std::string_view text);
std::string debug_path(const std::filesystem::path& path);
// Bytes as a list of decimal values: "[250, 206]".
std::string debug_bytes(std::span<const std::uint8_t> bytes);
// Bytes as a list of two upper-case hexadecimal digits each: "[FA, CE, 05]".
std::string debug_hex_bytes(std::span<const std::uint8_t> bytes);

// A text of any length bounded for a log line: whole when it has at most
// `limit` bytes, else its first bytes up to `limit` (never half a character)
// and " ... (<limit> of <size> bytes)".
std::string shortened(std::string_view text, std::size_t limit);

}  // namespace common
