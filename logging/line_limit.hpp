// The lines that one route's requests cause, wherever they are written: in
// the handler, in a worker carrying out the request's command, on the board
// link. A client can send requests as fast as it likes, and each may cause a
// few lines below the route; unlimited, they would fill the disk. A span that
// carries a LineLimit (Span::limited) passes it on to its children, and every
// line logged inside such a span goes through it: of each kind of line (the
// place in the source that logs it, and its level), at most `lines` in each
// `interval`, and then only as far as the server's shared `budget`
// (line_budget.hpp) has room. The lines beyond are counted, and each kind's
// count is written in one line of the kind's level (field "lines_left_out",
// with the first line left out quoted). The counts of one limit are written
// together, at most once in each `count_interval` (count_schedule.hpp): by the
// next line that passes once they are due, else by `report_due`, which the
// owner arranges for the time `take_due` names, else when the limit goes.
//
// Lines about the board's own road (events lost) are not caused by a request
// and are logged in spans without a limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "logging/count_schedule.hpp"
#include "logging/line_budget.hpp"
#include "logging/line_rate.hpp"
#include "logging/logging.hpp"

namespace logging {

inline constexpr std::uint32_t kRequestLines = 5;
inline constexpr std::chrono::seconds kRequestLineInterval{1};
// The first line left out is quoted in the count up to this many bytes.
inline constexpr std::size_t kQuotedLine = 200;

inline constexpr std::string_view kLinesLeftOut = "More lines of one kind were caused by requests than are logged";

class LineLimit {
 public:
  using Clock = LineRate::Clock;

  // `target` and `operation`: the route's log target and name, which the
  // counting lines carry. Without a `budget`, only the kinds are limited.
  LineLimit(std::string_view target, std::string operation, std::uint32_t lines = kRequestLines,
            Clock::duration interval = kRequestLineInterval, std::shared_ptr<LineBudget> budget = nullptr,
            Clock::duration count_interval = kCountInterval);
  // What is still counted is written.
  ~LineLimit();
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

  // Whether the line of `level` logged at `at`, of about `bytes`, may be
  // written at `now`; a line that may not is counted. One that may is
  // preceded by the counts, when they are due.
  bool admit(Level level, std::string_view message, std::size_t bytes, const std::source_location& at,
             Clock::time_point now = Clock::now());
  // The time at which `report_due` should write the counts, when a count
  // began since the last call that no report was due for yet.
  std::optional<Clock::time_point> take_due();
  // Writes every count, when they are due at `now`.
  void report_due(Clock::time_point now = Clock::now());
  // Writes every count.
  void report_left_out();

 private:
  struct Kind {
    std::string file;
    std::uint_least32_t line;
    Level level;
    LineRate rate;
    std::uint64_t left_out = 0;
    std::string first;  // the first line left out, quoted
  };
  struct Count {
    Level level;
    std::string source;
    std::string first;
    std::uint64_t left_out;
  };

  Kind& kind(Level level, const std::source_location& at);
  bool passes(Kind& kind, std::size_t bytes, Clock::time_point now);
  // Under the lock.
  std::vector<Count> take_counts();
  void report(const std::vector<Count>& counts) const;

  std::string target_;
  std::string operation_;
  std::uint32_t lines_;
  Clock::duration interval_;
  std::shared_ptr<LineBudget> budget_;
  std::mutex mutex_;
  std::vector<Kind> kinds_;  // a few dozen places in the source at most
  CountSchedule counts_;
  std::optional<Clock::time_point> due_;  // not yet taken
};

}  // namespace logging
