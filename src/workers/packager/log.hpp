// Log targets of the package worker and the answer log line of the default loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "workers/packager/cut_cause.hpp"

namespace kestrova_srv::workers::packager {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::packager";
inline constexpr std::string_view kVembrelLogTarget = "kestrova_srv::workers::packager::vembrel";

// One DEBUG "Answer: [..]" line per answer, in order; formats nothing when DEBUG is off.
void log_answers(const logging::Span& span, const std::vector<std::vector<std::uint8_t>>& answers);

// The WARN line of an event that `cause` cut (leftover.hpp, runtime/raw_stream.hpp):
// its `bytes`, dropped, and the one event lost. For a gap these are the bytes
// before it and after it up to the first stop word; the chunks dropped in the
// gap are the raw stream's own line's.
void report_cut_event(const logging::Span& span, std::size_t bytes, CutCause cause);

// The WARN line of the unfinished package dropped at the end of the stream (a
// stop, a link's end): its `bytes`, and the one event lost.
void report_unfinished(const logging::Span& span, std::string_view target, std::size_t bytes);

}  // namespace kestrova_srv::workers::packager
