/*
 * Converts between bytes and hexadecimal text and words decoding failures. Encoding writes each
 * byte's high nibble, then its low one, from kDigits. Decoding checks the length first, then fills
 * each byte from a digit pair and stops at the first non-digit.
 */
#include "common/hex.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"

namespace common {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexError::text() const {
  if (kind == Kind::OddLength) return fmt::format("odd number of hexadecimal digits ({})", position);
  // debug_quote shows a control character escaped, so a line feed appears as "\n".
  return fmt::format("invalid hexadecimal character {} at position {}",
                     common::debug_quote(std::string_view(&character, 1)), position);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  // Length is checked before any digit, so "xyz" reports OddLength, not its invalid characters.
  if (text.size() % 2 != 0) return Err{HexError{HexError::Kind::OddLength, text.size()}};
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    int value = hex_digit(text[i]);
    if (value < 0) return Err{HexError{HexError::Kind::InvalidCharacter, i, text[i]}};
    // An even index sets the high nibble and the next one ORs in the low: "0A" gives 0x00, then
    // 0x0A.
    out[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? value << 4 : out[i / 2] | value);
  }
  return out;
}

}  // namespace common
