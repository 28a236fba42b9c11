// The log target of the acquisition files' own lines (moves, reads).
#pragma once

#include <string_view>

namespace velloc::acquisition {

inline constexpr std::string_view kLogTarget = "velloc::acquisition";

}  // namespace velloc::acquisition
