/*
 * Decodes UTF-8 one step at a time with next_utf8, which both lossy_utf8 and is_utf8 loop over.
 * Each step consumes at least one byte, so both loops end.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace common {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

Utf8Step next_utf8(std::string_view bytes) {
  // Reads bytes[0] without checking, so the caller must pass non-empty input.
  auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length = 0;
  char32_t code_point = 0;
  // Only the second byte has a narrowed range: it is where overlong forms, surrogates and values
  // above U+10FFFF first show.
  std::uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 could only encode overlong forms, so they fall to the invalid branch below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    // E0 with a second byte below A0 would encode a value that fits in two bytes.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // surrogates are not characters
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    // F0 below 90 is overlong, and F4 above 8F exceeds U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5..FF is a part of one byte.
    return {1, false, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A truncated sequence takes the i bytes that still fit, so the next step starts at the byte
    // that broke it.
    if (i >= bytes.size()) return {i, false, 0};
    auto b = static_cast<std::uint8_t>(bytes[i]);
    bool fits = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return {i, false, 0};
    code_point = (code_point << 6) | (b & 0x3F);
  }
  return {length, true, code_point};
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    Utf8Step s = next_utf8(bytes);
    if (s.valid)
      out.append(bytes.substr(0, s.length));
    else
      out.append(kReplacement);
    // A valid step copies its bytes whole, and an invalid one becomes a single U+FFFD.
    bytes.remove_prefix(s.length);
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    Utf8Step s = next_utf8(bytes);
    if (!s.valid) return false;
    bytes.remove_prefix(s.length);
  }
  return true;
}

}  // namespace common
