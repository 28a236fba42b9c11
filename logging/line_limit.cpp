#include "logging/line_limit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/debug_text.hpp"
#include "logging/line_format.hpp"

namespace logging {

LineLimit::LineLimit(std::string_view target, std::string operation, std::uint32_t lines, Clock::duration interval)
    : target_(target), operation_(std::move(operation)), lines_(lines), interval_(interval) {}

LineLimit::~LineLimit() { report_left_out(); }

LineLimit::Kind& LineLimit::kind(Level level, const std::source_location& at) {
  const std::string_view file = at.file_name();
  auto same = [&](const Kind& k) { return k.line == at.line() && k.level == level && k.file == file; };
  if (auto it = std::find_if(kinds_.begin(), kinds_.end(), same); it != kinds_.end()) return *it;
  return kinds_.emplace_back(Kind{std::string(file), at.line(), level, LineRate(lines_, interval_)});
}

std::optional<LineLimit::Count> LineLimit::take_count(Kind& kind) {
  if (kind.left_out == 0) return std::nullopt;
  Count count{kind.level, fmt::format("{}:{}", source_path(kind.file), kind.line), std::move(kind.first),
              std::exchange(kind.left_out, 0)};
  kind.first.clear();
  return count;
}

bool LineLimit::admit(Level level, std::string_view message, const std::source_location& at, Clock::time_point now) {
  std::optional<Count> told;
  {
    const std::lock_guard lock(mutex_);
    Kind& k = kind(level, at);
    if (!k.rate.allow(now)) {
      if (k.left_out++ > 0) return false;
      k.first = common::debug_quote(common::shortened(message, kQuotedLine));
      const auto when = k.rate.open_at(now);
      if (!due_ || when < *due_) due_ = when;
      return false;
    }
    told = take_count(k);
  }
  // Written outside the lock: the console write may take a while.
  if (told) report(*told);
  return true;
}

std::optional<LineLimit::Clock::time_point> LineLimit::take_due() {
  const std::lock_guard lock(mutex_);
  return std::exchange(due_, std::nullopt);
}

void LineLimit::report_left_out() {
  std::vector<Count> counts;
  {
    const std::lock_guard lock(mutex_);
    for (Kind& k : kinds_)
      if (auto count = take_count(k)) counts.push_back(std::move(*count));
  }
  for (const Count& count : counts) report(count);
}

// With no span, so that the count itself is never limited.
void LineLimit::report(const Count& count) const {
  emit(count.level, target_, Span(), kLinesLeftOut,
       {{"operation", operation_},
        {"source", count.source},
        {"first", count.first},
        {"lines_left_out", std::to_string(count.left_out)}});
}

}  // namespace logging
