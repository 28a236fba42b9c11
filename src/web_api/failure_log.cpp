#include "web_api/failure_log.hpp"

#include <utility>

namespace kestrova_srv::web_api {

FailureLog::FailureLog(std::string_view target, std::string operation, std::uint32_t events, Clock::duration interval,
                       std::shared_ptr<logging::LineBudget> budget, Clock::duration count_interval)
    : target_(target),
      operation_(std::move(operation)),
      interval_(interval),
      budget_(std::move(budget)),
      counts_(count_interval),
      lines_(std::make_shared<logging::LineLimit>(target, operation_, events, interval, budget_, count_interval)) {
  kinds_.reserve(kRequestErrorKinds);
  for (std::size_t i = 0; i < kRequestErrorKinds; ++i) kinds_.push_back(Kind{logging::LineRate(events, interval)});
}

FailureLog::~FailureLog() {
  Counts counts;
  {
    const std::lock_guard lock(mutex_);
    counts_.take_all(Clock::now());
    counts = take_counts();
  }
  report(counts);
}

std::optional<FailureLog::Clock::time_point> FailureLog::failed(const logging::Span& span, RequestError error,
                                                                Clock::time_point now) {
  const logging::Field field{"error", std::string(display(error))};
  Counts told;
  {
    const std::lock_guard lock(mutex_);
    Kind& k = kind(error);
    // The kind's own limit first: a kind over its limit takes nothing from
    // the room that the other routes share.
    const bool passes =
        k.rate.allow(now) && (!budget_ || budget_->take(logging::line_size(target_, span, "", {&field, 1}), now));
    if (!passes) {
      if (k.left_out++ > 0) return std::nullopt;
      // A count gathers for a window at least.
      return counts_.begin(now, now + interval_);
    }
    if (counts_.take(now)) told = take_counts();
  }
  // Written outside the lock: the console write may take a while.
  report(told);
  // Limited here by its kind of error, not once more among the route's lines.
  logging::error_event(target_, span.unlimited(), field.value);
  return std::nullopt;
}

void FailureLog::report_due(Clock::time_point now) {
  Counts counts;
  {
    const std::lock_guard lock(mutex_);
    if (counts_.take(now)) counts = take_counts();
  }
  report(counts);
}

FailureLog::Counts FailureLog::take_counts() {
  Counts counts;
  counts.reserve(kinds_.size());
  for (Kind& k : kinds_) counts.push_back(std::exchange(k.left_out, 0));
  return counts;
}

void FailureLog::report(const Counts& counts) const {
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    logging::emit(logging::Level::Error, target_, logging::Span(), kFailuresLeftOut,
                  {{"operation", operation_},
                   {"error", std::string(display(static_cast<RequestError>(i)))},
                   {"requests_left_out", std::to_string(counts[i])}});
  }
}

}  // namespace kestrova_srv::web_api
