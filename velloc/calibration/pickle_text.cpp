#include "velloc/calibration/pickle_text.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velloc::calibration::pickle {
namespace {

using Byte = std::uint8_t;

// The bytes a sequence takes after its lead byte, and the range its second byte
// keeps to (which rules out overlong forms and code points past U+10FFFF).
struct Lead {
  Byte more = 0;  // 0: not a lead byte
  Byte low = 0x80;
  Byte high = 0xBF;
};

constexpr Lead lead_of(Byte c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0};
  if (c >= 0xE1 && c <= 0xEF) return {2};  // 0xED: surrogates pass
  if (c == 0xF0) return {3, 0x90};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {};
}

// Checks the sequences from `p` on until at least `until` (or `end`) is
// reached: the first byte past the last sequence, or nullptr if one is not UTF-8.
const Byte* check_sequences(const Byte* p, const Byte* until, const Byte* end) {
  while (p < until) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Lead lead = lead_of(*p);
    if (lead.more == 0 || end - p <= lead.more || p[1] < lead.low || p[1] > lead.high) return nullptr;
    for (std::size_t k = 2; k <= lead.more; ++k)
      if ((p[k] & 0xC0) != 0x80) return nullptr;
    p += 1 + lead.more;
  }
  return p;
}

#if defined(__SSE2__)
// Blocks of 16 bytes that hold only ASCII and two-byte sequences (all of
// Latin-1, as in a protocol 2 byte string encoded as text) are checked at once;
// any other block goes through check_sequences. A sequence may run from one
// block into the next.
const Byte* check_blocks(const Byte* p, const Byte* end) {
  const __m128i below_c0 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i above_c1 = _mm_set1_epi8(static_cast<char>(0xC1));
  const __m128i below_e0 = _mm_set1_epi8(static_cast<char>(0xE0));
  unsigned carry = 0;  // 1: the block before ended on a lead byte
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    // As signed bytes, continuations 0x80-0xBF lie below -64 and leads 0xC2-0xDF from -62 to -33.
    const unsigned continuation = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, below_c0)));
    const __m128i leads = _mm_and_si128(_mm_cmpgt_epi8(v, above_c1), _mm_cmplt_epi8(v, below_e0));
    const unsigned lead = static_cast<unsigned>(_mm_movemask_epi8(leads)) & high;
    if ((continuation | lead) != high) {
      // Some other byte: from the sequence under way, one by one.
      p = check_sequences(p - carry, p + 16, end);
      if (p == nullptr) return nullptr;
      carry = 0;
      continue;
    }
    if (continuation != (((lead << 1) | carry) & 0xFFFF)) return nullptr;
    carry = lead >> 15;
    p += 16;
  }
  return p - carry;
}
#else
const Byte* check_blocks(const Byte* p, const Byte*) { return p; }
#endif

}  // namespace

bool is_unpickled_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  const auto* end = p + bytes.size();
  p = check_blocks(p, end);
  return p != nullptr && check_sequences(p, end, end) != nullptr;
}

}  // namespace velloc::calibration::pickle
