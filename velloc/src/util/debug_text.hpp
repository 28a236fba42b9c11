// The debug form of texts and paths in log lines and error debug forms: the text
// in double quotes with quotes, backslashes and control characters escaped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace velloc::util {

std::string debug_quote(std::string_view text);
std::string debug_path(const std::filesystem::path& path);
// Bytes as a list of decimal values: "[250, 206]".
std::string debug_bytes(std::span<const std::uint8_t> bytes);

}  // namespace velloc::util
