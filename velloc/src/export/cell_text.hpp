// The text of one numeric CSV cell: the shortest digits that read back as the
// same 32-bit float, positional (never an exponent), "-" whenever the sign bit
// is set, "inf"/"-inf" for infinities. NaN means "no value": an empty field.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace velloc::csv {

// Room for the longest positional float: 39 integer digits of FLT_MAX, or the
// 45 fraction digits of the smallest subnormal, plus sign and point.
inline constexpr std::size_t kCellTextCapacity = 64;

// Expands the shortest scientific digits positionally: large values are padded
// with zeros (123456792 prints as "123456790"), never printed exactly.
inline std::string_view cell_text(float value, char (&buffer)[kCellTextCapacity]) {
  if (std::isnan(value)) return {};
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char sci[32];
  auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  const char* p = sci;
  char* out = buffer;
  if (*p == '-') *out++ = *p++;
  char digits[16];
  int n = 0;
  for (; p < sci_end && *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), sci_end, exponent);
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -point; ++i) *out++ = '0';
    for (int i = 0; i < n; ++i) *out++ = digits[i];
  } else if (point >= n) {
    for (int i = 0; i < n; ++i) *out++ = digits[i];
    for (int i = n; i < point; ++i) *out++ = '0';
  } else {
    for (int i = 0; i < point; ++i) *out++ = digits[i];
    *out++ = '.';
    for (int i = point; i < n; ++i) *out++ = digits[i];
  }
  return {buffer, static_cast<std::size_t>(out - buffer)};
}

// A sample rounded to one decimal in 32-bit arithmetic, halves away from zero.
inline float round_one_decimal(float sample) { return std::round(sample * 10.0f) / 10.0f; }

}  // namespace velloc::csv
