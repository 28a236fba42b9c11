// The writer's ERROR lines for events it could not store. A failing disk fails
// every batch, thousands a second: each line counts the events lost for one
// reason since the previous line, in the field "events_lost", and lines come at
// most once per interval. The first loss after a quiet interval is reported at
// once; the rest of a burst when the interval has passed (the writer wakes up
// for it: `due`), when the reason changes, or when the writer ends. Nothing is
// left uncounted.
//
//   LossReport losses(span);
//   losses.add(3, "Failed to write data to chunk 4: WriteError");
//   if (auto when = losses.due()) ... wake up then and call losses.report_due() ...
//   losses.report_all();   // at the end
//
// Beside them, the WARN line of the events that came while no output was
// chosen (report_unchosen), which come once per such time and need no spacing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <source_location>
#include <string>

#include "logging/line_rate.hpp"
#include "logging/logging.hpp"
#include "workers/storager/event_stream.hpp"

namespace kestrova_srv::workers::storager {

inline constexpr std::chrono::seconds kLossReportInterval{1};

class LossReport {
 public:
  using Clock = logging::LineRate::Clock;

  // `span` is the writer's; `interval` spaces the lines.
  explicit LossReport(logging::Span span, Clock::duration interval = kLossReportInterval)
      : span_(std::move(span)), rate_(1, interval) {}
  LossReport(const LossReport&) = delete;
  LossReport& operator=(const LossReport&) = delete;

  // `events` more were lost for `reason`; the line names `at` as its place.
  void add(std::size_t events, std::string reason, std::source_location at = std::source_location::current());
  // When the losses held back fall due; none while nothing is held back.
  std::optional<Clock::time_point> due() const;
  // Reports what is held back once its time has come.
  void report_due();
  // Reports what is held back now.
  void report_all();

 private:
  void emit();

  logging::Span span_;
  logging::LineRate rate_;
  std::string reason_;  // of the losses held back
  std::size_t held_ = 0;
  bool holding_ = false;
  std::source_location at_;
};

// Events that came while no output acquisition was chosen (none chosen yet, or
// the output stopped, also for the removal of its directory) are dropped when
// the next writer begins, or at the storage worker's stop: one WARN line for
// each such time, with their number and bytes, and none when there were none.
void report_unchosen(const logging::Span& span, const Dropped& dropped,
                     std::source_location at = std::source_location::current());

}  // namespace kestrova_srv::workers::storager
