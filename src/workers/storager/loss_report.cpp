#include "workers/storager/loss_report.hpp"

#include "workers/storager/writer.hpp"

namespace kestrova_srv::workers::storager {

void LossReport::add(std::size_t events, std::string reason, std::source_location at) {
  if (holding_ && reason != reason_) report_all();
  if (!holding_) {
    reason_ = std::move(reason);
    at_ = at;
    holding_ = true;
  }
  held_ += events;
  const auto now = Clock::now();
  if (!last_line_ || now - *last_line_ >= interval_) emit(now);
}

std::optional<LossReport::Clock::time_point> LossReport::due() const {
  if (!holding_) return std::nullopt;
  return last_line_ ? *last_line_ + interval_ : Clock::now();
}

void LossReport::report_due() {
  const auto now = Clock::now();
  if (holding_ && (!last_line_ || now - *last_line_ >= interval_)) emit(now);
}

void LossReport::report_all() {
  if (holding_) emit(Clock::now());
}

void LossReport::emit(Clock::time_point now) {
  logging::emit(logging::Level::Error, kLogTarget, span_, reason_, {{"events_lost", std::to_string(held_)}}, at_);
  last_line_ = now;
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
