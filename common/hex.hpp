// Bytes as hexadecimal text: two digits per byte, first byte first, no prefix or
// separators. Written in lower case, read in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace common {

struct HexError {
  enum class Kind { OddLength, InvalidCharacter };
  Kind kind;
  std::size_t position = 0;  // of the offending character; for OddLength the text's length
  char character = 0;

  // "odd number of hexadecimal digits (3)" or "invalid hexadecimal character \"x\" at position 2"
  std::string text() const;
  bool operator==(const HexError&) const = default;
};

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit(char c);

std::string hex_encode(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

}  // namespace common
