// The ERROR events of one route's failed requests. A client can make requests
// fail as fast as it sends them, and each event carries the route's span with
// the whole state in its debug form: written one by one, they would fill the
// disk and the terminal. Of each kind of error, at most kFailureEvents events
// are written in each kFailureInterval, and then only as far as the server's
// shared `budget` (logging/line_budget.hpp) has room; the failures beyond are
// counted, and each kind's count is written in one ERROR line (field
// "requests_left_out"). The counts of the route are written together, at most
// once in each `count_interval`: by the next event written once they are due,
// else by `report_due`, which the frame calls at the time `failed` names,
// else when the route goes.
//
// The other lines that the route's requests cause, down to the workers and
// the board link, go through the route's `lines` limit (logging/line_limit.hpp),
// which the request's span carries and which shares the same budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/count_schedule.hpp"
#include "logging/line_budget.hpp"
#include "logging/line_limit.hpp"
#include "logging/line_rate.hpp"
#include "logging/logging.hpp"
#include "web_api/errors.hpp"

namespace kestrova_srv::web_api {

inline constexpr std::uint32_t kFailureEvents = 5;
inline constexpr std::chrono::seconds kFailureInterval{1};

inline constexpr std::string_view kFailuresLeftOut = "More requests failed than are logged one by one";

class FailureLog {
 public:
  using Clock = logging::LineRate::Clock;

  // `target` and `operation`: the route's log target and name. Without a
  // `budget`, only the kinds are limited.
  FailureLog(std::string_view target, std::string operation, std::uint32_t events = kFailureEvents,
             Clock::duration interval = kFailureInterval, std::shared_ptr<logging::LineBudget> budget = nullptr,
             Clock::duration count_interval = logging::kCountInterval);
  // What is still counted is written.
  ~FailureLog();
  FailureLog(const FailureLog&) = delete;
  FailureLog& operator=(const FailureLog&) = delete;

  // Writes the ERROR event of a request that failed with `error` inside
  // `span`, or counts it. When this failure began a count that no report was
  // due for yet: the time at which `report_due` should write the counts
  // unless a failure does so first.
  std::optional<Clock::time_point> failed(const logging::Span& span, RequestError error,
                                          Clock::time_point now = Clock::now());
  // Writes every count, when they are due at `now`.
  void report_due(Clock::time_point now = Clock::now());

  // The limit of every other line the route's requests cause.
  const std::shared_ptr<logging::LineLimit>& lines() const { return lines_; }

 private:
  struct Kind {
    logging::LineRate rate;
    std::uint64_t left_out = 0;
  };

  using Counts = std::vector<std::uint64_t>;  // by error_id

  Kind& kind(RequestError error) { return kinds_[static_cast<std::size_t>(error) % kinds_.size()]; }
  // Under the lock.
  Counts take_counts();
  void report(const Counts& counts) const;

  std::string_view target_;
  std::string operation_;
  Clock::duration interval_;
  std::shared_ptr<logging::LineBudget> budget_;
  std::mutex mutex_;
  std::vector<Kind> kinds_;  // by error_id
  logging::CountSchedule counts_;
  std::shared_ptr<logging::LineLimit> lines_;
};

}  // namespace kestrova_srv::web_api
