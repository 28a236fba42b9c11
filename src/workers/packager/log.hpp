// Log targets of the package worker and the answer log line of the default loop.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace kestrova_srv::workers::packager {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::packager";
inline constexpr std::string_view kVembrelLogTarget = "kestrova_srv::workers::packager::vembrel";

// One DEBUG "Answer: [..]" line per answer, in order; formats nothing when DEBUG is off.
void log_answers(const logging::Span& span, const std::vector<std::vector<std::uint8_t>>& answers);

}  // namespace kestrova_srv::workers::packager
