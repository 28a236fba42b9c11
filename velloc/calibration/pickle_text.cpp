#include "velloc/calibration/pickle_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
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

// Writes the Latin-1 bytes of the sequences in [p, end) from `out` on: the end
// of what it wrote, or nullptr at a code point past 255.
char* latin1_sequences(const Byte* p, const Byte* end, char* out) {
  while (p < end) {
    const Byte c = *p++;
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      continue;
    }
    if ((c & 0xFE) != 0xC2 || p == end) return nullptr;
    *out++ = static_cast<char>(((c & 0x03) << 6) | (*p++ & 0x3F));
  }
  return out;
}

#if defined(__x86_64__)
// For each mask of 8 bytes to keep: where each kept byte comes from, the
// rest zero, and how many there are.
struct Compaction {
  std::array<std::array<Byte, 8>, 256> from{};
  std::array<Byte, 256> count{};
};

constexpr Compaction make_compaction() {
  Compaction c;
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; ++bit)
      if (mask & (1u << bit)) c.from[mask][n++] = static_cast<Byte>(bit);
    c.count[mask] = static_cast<Byte>(n);
    for (unsigned k = n; k < 8; ++k) c.from[mask][k] = 0x80;
  }
  return c;
}

constexpr Compaction kCompaction = make_compaction();

// A large byte string of protocol 2 is stored as its Latin-1 text: roughly
// half of its bytes come as two-byte sequences, which byte-by-byte branching
// turns into a third of the read. Blocks of 16 bytes are turned at once: each
// lead byte takes the bits of its continuation, and the continuations are
// shuffled out. A block never ends on a lead byte, so each begins with a
// sequence. Sets `p` and `out` past what it turned; false at a code point past 255.
__attribute__((target("ssse3"))) bool latin1_blocks(const Byte*& p, const Byte* end, char*& out) {
  const __m128i fe = _mm_set1_epi8(static_cast<char>(0xFE));
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i below_c0 = _mm_set1_epi8(static_cast<char>(0xC0));
  const __m128i low6 = _mm_set1_epi8(0x3F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (high == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      p += 16;
      out += 16;
      continue;
    }
    const __m128i is_lead = _mm_cmpeq_epi8(_mm_and_si128(v, fe), c2);
    const unsigned lead = static_cast<unsigned>(_mm_movemask_epi8(is_lead));
    // As signed bytes, continuations 0x80-0xBF lie below -64.
    const unsigned continuation = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, below_c0)));
    if ((lead | continuation) != high || continuation != ((lead << 1) & 0xFFFF)) return false;
    const unsigned taken = (lead & 0x8000) != 0 ? 15 : 16;
    const unsigned keep = ~continuation & ((1u << taken) - 1);
    // The two low bits of a lead byte become the top two of its code point.
    const __m128i top = _mm_and_si128(_mm_slli_epi16(v, 6), below_c0);
    const __m128i joined = _mm_or_si128(top, _mm_and_si128(_mm_srli_si128(v, 1), low6));
    const __m128i value = _mm_or_si128(_mm_and_si128(is_lead, joined), _mm_andnot_si128(is_lead, v));
    const unsigned low_keep = keep & 0xFF;
    const unsigned high_keep = keep >> 8;
    const __m128i low_from = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompaction.from[low_keep].data()));
    const __m128i high_from = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompaction.from[high_keep].data()));
    // Each store writes 8 bytes, within the text's size: no more has been written than read.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(value, low_from));
    out += kCompaction.count[low_keep];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_srli_si128(value, 8), high_from));
    out += kCompaction.count[high_keep];
    p += taken;
  }
  return true;
}

bool has_ssse3() {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has;
}
#endif

}  // namespace

bool append_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF) return false;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return true;
}

std::optional<std::string> latin1_bytes(std::string_view text) {
  std::string bytes(text.size(), '\0');
  const auto* p = reinterpret_cast<const Byte*>(text.data());
  const auto* end = p + text.size();
  char* out = bytes.data();
#if defined(__x86_64__)
  if (has_ssse3() && !latin1_blocks(p, end, out)) return std::nullopt;
#endif
  out = latin1_sequences(p, end, out);
  if (out == nullptr) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  return bytes;
}

bool is_unpickled_text(std::string_view bytes) {
  const auto* p = reinterpret_cast<const Byte*>(bytes.data());
  const auto* end = p + bytes.size();
  p = check_blocks(p, end);
  return p != nullptr && check_sequences(p, end, end) != nullptr;
}

}  // namespace velloc::calibration::pickle
