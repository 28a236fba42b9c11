/*
 * Holds back lost-event counts for one reason at a time and emits them as one ERROR line whenever
 * the rate limiter allows. add flushes the held count when the reason changes, so each line
 * carries a single reason. report_all emits whatever is held without asking the limiter, and emit
 * clears the held state.
 */
#include "workers/storager/loss_report.hpp"

#include "workers/storager/writer.hpp"

namespace kestrova_srv::workers::storager {

void LossReport::add(std::size_t events, std::string reason, std::source_location at) {
  // A new reason first flushes the old one. For example, 3 events held for reason A and then 2 for
  // reason B give one line with 3 before the 2 are held.
  if (holding_ && reason != reason_) report_all();
  if (!holding_) {
    reason_ = std::move(reason);
    at_ = at;
    holding_ = true;
  }
  held_ += events;
  if (rate_.allow(Clock::now())) emit();
}

std::optional<LossReport::Clock::time_point> LossReport::due() const {
  if (!holding_) return std::nullopt;
  return rate_.open_at(Clock::now());
}

void LossReport::report_due() {
  if (holding_ && rate_.allow(Clock::now())) emit();
}

void LossReport::report_all() {
  if (!holding_) return;
  rate_.spend(Clock::now());
  emit();
}

void LossReport::emit() {
  logging::emit(logging::Level::Error, kLogTarget, span_, reason_, {{"events_lost", std::to_string(held_)}}, at_);
  held_ = 0;
  holding_ = false;
}

void report_unchosen(const logging::Span& span, const Dropped& dropped, std::source_location at) {
  if (dropped.events == 0) return;
  logging::emit(
      logging::Level::Warn, kLogTarget, span, "Events that came while no output acquisition was chosen were dropped",
      {{"events_lost", std::to_string(dropped.events)}, {"bytes_dropped", std::to_string(dropped.bytes)}}, at);
}

}  // namespace kestrova_srv::workers::storager
