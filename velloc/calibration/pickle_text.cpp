#include "velloc/calibration/pickle_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velloc::calibration::pickle {
namespace {

// The bytes a sequence takes after its lead byte, and the range its second byte
// keeps to (which rules out overlong forms and code points past U+10FFFF).
struct Lead {
  std::uint8_t more = 0;  // 0: not a lead byte
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

constexpr Lead lead_of(std::uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0};
  if (c >= 0xE1 && c <= 0xEF) return {2};  // 0xED: surrogates pass
  if (c == 0xF0) return {3, 0x90};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

bool ascii_word(const std::uint8_t* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

bool is_unpickled_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    if (end - p >= 8 && ascii_word(p)) {
      p += 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Lead lead = lead_of(*p);
    if (lead.more == 0 || end - p <= lead.more || p[1] < lead.low || p[1] > lead.high) return false;
    for (std::size_t k = 2; k <= lead.more; ++k)
      if ((p[k] & 0xC0) != 0x80) return false;
    p += 1 + lead.more;
  }
  return true;
}

}  // namespace velloc::calibration::pickle
