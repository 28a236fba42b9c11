#include "web_api/failure_log.hpp"

#include <utility>

namespace kestrova_srv::web_api {

FailureLog::FailureLog(std::string_view target, std::string operation, std::uint32_t events, Clock::duration interval)
    : target_(target),
      operation_(std::move(operation)),
      lines_(std::make_shared<logging::LineLimit>(target, operation_, events, interval)) {
  kinds_.reserve(kRequestErrorKinds);
  for (std::size_t i = 0; i < kRequestErrorKinds; ++i) kinds_.push_back(Kind{logging::LineRate(events, interval)});
}

FailureLog::~FailureLog() {
  for (std::size_t i = 0; i < kinds_.size(); ++i) report_left_out(static_cast<RequestError>(i));
}

std::optional<FailureLog::Clock::time_point> FailureLog::failed(const logging::Span& span, RequestError error,
                                                                Clock::time_point now) {
  std::uint64_t told = 0;
  {
    const std::lock_guard lock(mutex_);
    Kind& k = kind(error);
    if (!k.rate.allow(now)) {
      if (k.left_out++ > 0) return std::nullopt;
      return k.rate.open_at(now);
    }
    told = std::exchange(k.left_out, 0);
  }
  // Written outside the lock: the console write may take a while.
  report(error, told);
  // Limited here by its kind of error, not once more among the route's lines.
  logging::error_event(target_, span.unlimited(), display(error));
  return std::nullopt;
}

void FailureLog::report_left_out(RequestError error) {
  std::uint64_t told = 0;
  {
    const std::lock_guard lock(mutex_);
    told = std::exchange(kind(error).left_out, 0);
  }
  report(error, told);
}

void FailureLog::report(RequestError error, std::uint64_t left_out) const {
  if (left_out == 0) return;
  logging::emit(logging::Level::Error, target_, logging::Span(), kFailuresLeftOut,
                {{"operation", operation_},
                 {"error", std::string(display(error))},
                 {"requests_left_out", std::to_string(left_out)}});
}

}  // namespace kestrova_srv::web_api
