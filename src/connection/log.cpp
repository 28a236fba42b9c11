/*
 * Creates the operation spans under the connection log target and formats durations for logs in
 * the largest unit that keeps the whole part non-zero.
 */
#include "connection/log.hpp"

#include <fmt/format.h>

namespace kestrova_srv::connection {

logging::Span operation_span(std::string_view name, std::vector<logging::Field> fields, const logging::Span& parent) {
  return logging::Span(kLogTarget, name, std::move(fields), parent);
}

namespace {

// `whole.fraction` with the fraction's trailing zeros dropped.
std::string with_fraction(std::int64_t whole, std::int64_t fraction, int digits, std::string_view unit) {
  if (fraction == 0) return fmt::format("{}{}", whole, unit);
  // The fraction is first zero-padded to the unit's digits: 2'900'000 ns gives 2.900000, which is
  // trimmed to 2.9ms.
  std::string text = fmt::format("{}.{:0{}}", whole, fraction, digits);
  while (text.back() == '0') text.pop_back();
  return text + std::string(unit);
}

}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
  std::int64_t ns = duration.count();
  // The sign is set aside so that the unit is chosen by magnitude: -1'500'000'000 ns gives -1.5s.
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns >= 1'000'000'000) return sign + with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return sign + with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return sign + with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return sign + fmt::format("{}ns", ns);
}

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace kestrova_srv::connection
