/*
 * Limits the lines one route causes per kind, keyed by source file, line and level, and counts the
 * lines it refuses. admit finds or adds the kind, then checks its rate and the shared budget, all
 * under the mutex. A refused line only adds to its kind's count; the first refusal also quotes the
 * message and asks the schedule for a report time. Counts are gathered under the lock by
 * take_counts and emitted after it is released.
 */
#include "logging/line_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/debug_text.hpp"
#include "logging/line_format.hpp"

namespace logging {

LineLimit::LineLimit(std::string_view target, std::string operation, std::uint32_t lines, Clock::duration interval,
                     std::shared_ptr<LineBudget> budget, Clock::duration count_interval)
    : target_(target),
      operation_(std::move(operation)),
      lines_(lines),
      interval_(interval),
      budget_(std::move(budget)),
      counts_(count_interval) {}

LineLimit::~LineLimit() { report_left_out(); }

LineLimit::Kind& LineLimit::kind(Level level, const std::source_location& at) {
  const std::string_view file = at.file_name();
  // A kind is one place and one level, so one place logging at two levels makes two kinds.
  auto same = [&](const Kind& k) { return k.line == at.line() && k.level == level && k.file == file; };
  if (auto it = std::find_if(kinds_.begin(), kinds_.end(), same); it != kinds_.end()) return *it;
  return kinds_.emplace_back(Kind{std::string(file), at.line(), level, LineRate(lines_, interval_), 0, {}});
}

// The kind's own limit first: a kind over its limit takes nothing from the
// room that the other routes share.
bool LineLimit::passes(Kind& kind, std::size_t bytes, Clock::time_point now) {
  return kind.rate.allow(now) && (!budget_ || budget_->take(bytes, now));
}

std::vector<LineLimit::Count> LineLimit::take_counts() {
  std::vector<Count> counts;
  for (Kind& k : kinds_) {
    // Taking a count resets it to zero and clears the quoted line, so the next refusal quotes
    // afresh.
    if (k.left_out == 0) continue;
    counts.push_back(Count{k.level, fmt::format("{}:{}", source_path(k.file), k.line), std::exchange(k.first, {}),
                           std::exchange(k.left_out, 0)});
  }
  return counts;
}

bool LineLimit::admit(Level level, std::string_view message, std::size_t bytes, const std::source_location& at,
                      Clock::time_point now) {
  std::vector<Count> told;
  {
    const std::lock_guard lock(mutex_);
    Kind& k = kind(level, at);
    if (!passes(k, bytes, now)) {
      // Post-increment: only the first refusal since the last report goes on to quote its message
      // and schedule a report; later ones only count.
      if (k.left_out++ > 0) return false;
      k.first = common::debug_quote(common::shortened(message, kQuotedLine));
      // A count gathers for a window at least.
      if (auto when = counts_.begin(now, now + interval_)) due_ = when;
      return false;
    }
    // A passing line writes the counts only when the schedule has them due at `now`.
    if (counts_.take(now)) told = take_counts();
  }
  // Written outside the lock: the console write may take a while.
  report(told);
  return true;
}

std::optional<LineLimit::Clock::time_point> LineLimit::take_due() {
  const std::lock_guard lock(mutex_);
  return std::exchange(due_, std::nullopt);
}

void LineLimit::report_due(Clock::time_point now) {
  std::vector<Count> counts;
  {
    const std::lock_guard lock(mutex_);
    if (counts_.take(now)) counts = take_counts();
  }
  report(counts);
}

void LineLimit::report_left_out() {
  std::vector<Count> counts;
  {
    const std::lock_guard lock(mutex_);
    // The counts are taken whether or not the schedule had them due.
    counts_.take_all(Clock::now());
    counts = take_counts();
  }
  report(counts);
}

// With no span, so that the counts themselves are never limited.
void LineLimit::report(const std::vector<Count>& counts) const {
  for (const Count& count : counts)
    emit(count.level, target_, Span(), kLinesLeftOut,
         {{"operation", operation_},
          {"source", count.source},
          {"first", count.first},
          {"lines_left_out", std::to_string(count.left_out)}});
}

}  // namespace logging
