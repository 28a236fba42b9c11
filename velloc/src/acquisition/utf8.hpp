// UTF-8 checks for texts that arrive as raw bytes (files, path names).
#pragma once

#include <string>
#include <string_view>

namespace velloc::acquisition::utf8 {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD, for showing names that are not UTF-8.
std::string lossy(std::string_view text);

}  // namespace velloc::acquisition::utf8
