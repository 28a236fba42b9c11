/*
 * Checks and repairs UTF-8 one sequence at a time. sequence_length reads the lead byte to pick a
 * length of 1 to 4 and narrows the range allowed for the second byte. It returns 0 for anything
 * ill-formed. valid and lossy both walk the text by those lengths; valid stops at the first 0, and
 * lossy turns each rejected lead byte into U+FFFD.
 */
#include "acquisition/utf8.hpp"

#include <cstddef>

namespace velloc::acquisition::utf8 {
namespace {

// Length of the well-formed sequence starting at `pos`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // Bytes below 0x80 are ASCII and form a whole sequence alone.
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected before any byte past the end is read.
  if (pos + length > text.size()) return 0;
  // E0 80 80 fails here because 0x80 is below the narrowed low bound 0xA0.
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

bool valid(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  // This is only a starting size: each replaced byte grows to three.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so E2 82 followed by 'A' becomes two U+FFFD and then 'A'.
      ++pos;
      continue;
    }
    out.append(text.substr(pos, length));
    pos += length;
  }
  return out;
}

}  // namespace velloc::acquisition::utf8
