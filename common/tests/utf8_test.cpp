/*
 * Checks that lossy_utf8 puts one replacement per maximal ill-formed part, that is_utf8 accepts
 * exactly what repair leaves unchanged, and that next_utf8 decodes one to four byte characters.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace utf8_test {

// The UTF-8 encoding of U+FFFD, the replacement character.
constexpr const char* kR = "\xEF\xBF\xBD";

// Builds the expected output for `count` replacements in a row.
std::string r(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kR;
  return out;
}

// One U+FFFD per maximal ill-formed part: the longest run that still could have
// begun a character counts once, and a byte that could not counts alone.
TEST(Utf8Test, RepairReplacesEachMaximalIllFormedPart) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string repaired;
  };
  // In "overlong 3-byte", E0 requires a second byte of A0..BF, so 80 ends the part at E0 alone and
  // 80 and AF each count once, giving three. In "mixed", F1 80 80 cut by E1 gives one, E1 80 cut
  // by C2 gives one, C2 cut by "b" gives one, then 80 gives one and 80 BF two.
  const Case cases[] = {
      {"empty", "", ""},
      {"valid text of every length", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"truncated 2-byte", "\xC3", r(1)},
      {"truncated 3-byte", "\xE2\x82", r(1)},
      {"truncated 4-byte", "\xF0\x9F\x98", r(1)},
      {"truncated 3-byte before ASCII",
       "\xE2\x82"
       "A",
       r(1) + "A"},
      {"truncated before a new lead", "\xF0\x9F\xC3\xA9", r(1) + "\xC3\xA9"},
      {"overlong 2-byte", "\xC0\xAF", r(2)},
      {"overlong 3-byte", "\xE0\x80\xAF", r(3)},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", r(4)},
      {"surrogate", "\xED\xA0\x80", r(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r(4)},
      {"lead above F4", "\xF5\x80", r(2)},
      {"byte never in UTF-8", "\xFF\xFE", r(2)},
      {"stray continuation bytes", "\x80\xBF", r(2)},
      {"mixed", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       std::string("a") + r(3) + "b" + r(1) + "c" + r(2) + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.repaired) << c.what;
    // Valid input is exactly the input that repair leaves unchanged.
    EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.repaired) << c.what;
  }
}

TEST(Utf8Test, StepDecodesTheCodePoint) {
  struct Case {
    std::string bytes;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {{"A", 1, U'A'},
                        {"\xC3\xA9", 2, U'\u00E9'},
                        {"\xE2\x82\xAC", 3, U'\u20AC'},
                        {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'}};
  for (const auto& c : cases) {
    // Given the whole string, next_utf8 must take it all as one character.
    const Utf8Step step = next_utf8(c.bytes);
    EXPECT_TRUE(step.valid) << c.bytes;
    EXPECT_EQ(step.length, c.length) << c.bytes;
    EXPECT_EQ(step.code_point, c.code_point) << c.bytes;
  }
}

}  // namespace utf8_test
}  // namespace common
