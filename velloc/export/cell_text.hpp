// The text of one numeric CSV cell: the shortest digits that read back as the
// same 32-bit float, positional (never an exponent), "-" whenever the sign bit
// is set, "inf"/"-inf" for infinities. NaN means "no value": an empty field.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velloc::csv {

// Room for the longest positional float: 39 integer digits of FLT_MAX, or the
// 45 fraction digits of the smallest subnormal, plus sign and point.
inline constexpr std::size_t kCellTextCapacity = 64;

namespace detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* write_pair(char* out, std::uint32_t value) {
  std::memcpy(out, kDigitPairs + value * 2, 2);
  return out + 2;
}

// Up to five digits by cases, longer numbers two digits at a time from the end.
inline char* write_uint(char* out, std::uint32_t value) {
  if (value < 10) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  if (value < 100) return write_pair(out, value);
  if (value < 1000) {
    *out++ = static_cast<char>('0' + value / 100);
    return write_pair(out, value % 100);
  }
  if (value < 10000) return write_pair(write_pair(out, value / 100), value % 100);
  if (value < 100000) {
    *out++ = static_cast<char>('0' + value / 10000);
    return write_pair(write_pair(out, value / 100 % 100), value % 100);
  }
  char digits[10];
  char* p = digits + sizeof digits;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + (value % 100) * 2, 2);
    value /= 100;
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + value * 2, 2);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  const auto n = static_cast<std::size_t>(digits + sizeof digits - p);
  std::memcpy(out, p, n);
  return out + n;
}

// The text of every 16-bit value, made once per process: window labels,
// times and whole samples are nearly all the cells of an export.
struct ShortText {
  char text[7];
  std::uint8_t length;
};
const ShortText* u16_texts();

// Copies eight bytes whatever the length: `out` must have room for them.
inline char* write_u16(char* out, std::uint16_t value, const ShortText* texts = u16_texts()) {
  const ShortText& t = texts[value];
  std::memcpy(out, t.text, sizeof t);
  return out + t.length;
}

// Any finite value: the shortest scientific digits expanded positionally, so
// large values are padded with zeros (123456792 prints as "123456790").
inline char* write_positional(float value, char* out) {
  char sci[32];
  auto [sci_end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  if (ec != std::errc()) return out;
  const char* p = sci;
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
  return out;
}

// Below 2^24 every integer is a float of its own, and its digits are its
// shortest text. Below 2^18 floats lie closer than 0.05 apart, so a value that
// is the float nearest to some n/10 has exactly that one-decimal text.
inline constexpr float kExactIntegers = 16777216.0f;
inline constexpr float kExactTenths = 262144.0f;

}  // namespace detail

// A sample rounded to one decimal in 32-bit arithmetic, halves away from zero:
// round(sample * 10) / 10, with the rounding done on integers where the value
// has a fraction at all (from 2^23 on every float is whole).
inline float round_one_decimal(float sample) {
  const float scaled = sample * 10.0f;
  if (!(std::fabs(scaled) < 8388608.0f)) return scaled / 10.0f;
  auto whole = static_cast<std::int32_t>(scaled);             // toward zero
  const float fraction = scaled - static_cast<float>(whole);  // exact
  if (fraction >= 0.5f) ++whole;
  if (fraction <= -0.5f) --whole;
  if (whole == 0) return std::copysign(0.0f, sample);
  return static_cast<float>(whole) / 10.0f;
}

// Writes the text at `out`, which has room for kCellTextCapacity characters,
// and returns its end. Samples, labels, times and event numbers are integers or
// tenths almost always: those are written directly, the rest by the general path.
inline char* write_cell(float value, char* out) {
  if (std::isnan(value)) return out;
  const float magnitude = std::fabs(value);
  if (!(magnitude < detail::kExactIntegers)) {
    if (!std::isinf(value)) return detail::write_positional(value, out);
    if (value < 0) *out++ = '-';
    std::memcpy(out, "inf", 3);
    return out + 3;
  }
  char* start = out;
  if (std::signbit(value)) *out++ = '-';
  const auto whole = static_cast<std::uint32_t>(magnitude);
  if (static_cast<float>(whole) == magnitude) return detail::write_uint(out, whole);
  if (magnitude < detail::kExactTenths) {
    const auto tenths = static_cast<std::uint32_t>(std::lround(static_cast<double>(magnitude) * 10.0));
    if (static_cast<float>(tenths / 10.0) == magnitude) {
      out = detail::write_uint(out, tenths / 10);
      *out++ = '.';
      *out++ = static_cast<char>('0' + tenths % 10);
      return out;
    }
  }
  return detail::write_positional(value, start);
}

// The text of round_one_decimal(sample), without forming that float: the
// rounded number of tenths gives the digits directly.
inline char* write_tenths(char* out, float sample, const detail::ShortText* texts = detail::u16_texts()) {
  // Whole samples, the common case, are their own rounding.
  if (sample >= 0.0f && sample < 65536.0f && !std::signbit(sample)) {
    const auto whole = static_cast<std::uint32_t>(sample);
    if (static_cast<float>(whole) == sample) return detail::write_u16(out, static_cast<std::uint16_t>(whole), texts);
  }
  const float scaled = sample * 10.0f;
  if (!(std::fabs(scaled) < detail::kExactTenths * 10.0f)) return write_cell(round_one_decimal(sample), out);
  auto tenths = static_cast<std::int32_t>(scaled);             // toward zero
  const float fraction = scaled - static_cast<float>(tenths);  // exact
  if (fraction >= 0.5f) ++tenths;
  if (fraction <= -0.5f) --tenths;
  if (tenths < 0 || (tenths == 0 && std::signbit(sample))) *out++ = '-';
  const auto magnitude = static_cast<std::uint32_t>(tenths < 0 ? -tenths : tenths);
  out = detail::write_uint(out, magnitude / 10);
  if (magnitude % 10 == 0) return out;
  *out++ = '.';
  *out++ = static_cast<char>('0' + magnitude % 10);
  return out;
}

inline std::string_view cell_text(float value, char (&buffer)[kCellTextCapacity]) {
  return {buffer, static_cast<std::size_t>(write_cell(value, buffer) - buffer)};
}

}  // namespace velloc::csv
