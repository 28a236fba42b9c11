// How link operations log: an INFO span per instrumented operation under one
// target, and one ERROR event with the field `error` when it fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "connection/result.hpp"
#include "logging/logging.hpp"

namespace kestrova_srv::connection {

inline constexpr std::string_view kLogTarget = "kestrova_srv::connection";

logging::Span operation_span(std::string_view name, std::vector<logging::Field> fields, const logging::Span& parent);

// Logs the failure of an instrumented operation inside its span; the result passes through.
template <class T>
Result<T> logged(const logging::Span& span, Result<T> result) {
  if (!result.ok()) logging::error_event(kLogTarget, span, error::display(result.error()));
  return result;
}

// A duration as a number with its unit ("5ms", "2.9ms", "1.5s", "0ns").
std::string debug_duration(std::chrono::nanoseconds duration);

std::string bool_text(bool value);

}  // namespace kestrova_srv::connection
