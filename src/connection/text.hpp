// Texts that drivers hand over in fixed-size, NUL-padded byte fields.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrova_srv::connection {

// The bytes before the first NUL byte (all of them when there is none).
std::string_view until_nul(std::span<const char> field);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text when it is valid UTF-8, nothing otherwise.
std::optional<std::string> strict_utf8(std::string_view bytes);

}  // namespace kestrova_srv::connection
