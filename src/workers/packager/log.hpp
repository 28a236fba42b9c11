// Log targets of the package worker and the answer log line of the default loop, with its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "logging/line_budget.hpp"
#include "logging/line_limit.hpp"
#include "logging/logging.hpp"
#include "workers/packager/cut_cause.hpp"

namespace kestrova_srv::workers::packager {

inline constexpr std::string_view kLogTarget = "kestrova_srv::workers::packager";
inline constexpr std::string_view kVembrelLogTarget = "kestrova_srv::workers::packager::vembrel";

// Each read a client asks for brings an answer, and a client can ask for
// many: the answers' lines are limited as a request's would be, by one limit
// for the worker set, which spends the server's `budget` (none: by kind
// alone). One limit, not one per loop: a loop restarts at every change of
// data format and every clear, and a fresh limit would let a client that
// restarts it between reads write every answer's line.
std::shared_ptr<logging::LineLimit> answer_line_limit(std::shared_ptr<logging::LineBudget> budget = nullptr);

// One DEBUG "Answer: [..]" line per answer, in order; formats nothing when DEBUG is off.
void log_answers(const logging::Span& span, const std::vector<std::vector<std::uint8_t>>& answers);

// The WARN line of an event that `cause` cut (leftover.hpp, runtime/raw_stream.hpp):
// its `bytes`, dropped, and the one event lost. For a gap these are the bytes
// before it and after it up to the first stop word that ends the rest; the
// chunks dropped in the gap are the raw stream's own line's.
void report_cut_event(const logging::Span& span, std::size_t bytes, CutCause cause);

// The WARN line of a clear: the `bytes` it threw away and the `events` among
// them (answers are not counted).
void report_clear(const logging::Span& span, std::size_t bytes, std::size_t events);

// The WARN line of the unfinished package dropped at the end of the stream (a
// stop, a link's end): its `bytes`, and the one event lost.
void report_unfinished(const logging::Span& span, std::string_view target, std::size_t bytes);

}  // namespace kestrova_srv::workers::packager
