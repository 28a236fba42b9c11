/*
 * Checks the debug forms against literal expected strings: escapes and hidden characters, invalid
 * bytes, byte lists and shortening.
 */
#include "common/debug_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace debug_text_test {

// Client text is quoted so that it cannot break or forge a log line.
TEST(DebugTextTest, QuotedTextEscapes) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  // The control-character case is built with an explicit length, since the literal's leading NUL
  // would otherwise end the string. The invalid-byte literal is split after \xFF so that 'b' is
  // not read as a further hex digit.
  const Case cases[] = {
      {"plain é 😀", "\"plain é 😀\""},
      {"\"\\", R"("\"\\")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("\0\x01\x1b\x7f", 4), R"("\u{0}\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\x8B|\xEF\xBB\xBF", R"("\u{85}|\u{2028}|\u{200b}|\u{feff}")"},
      {"a\xFF"
       "b\xC3",
       R"("a\xffb\xc3")"},
      {"\xF0\x9F\x98", R"("\xf0\x9f\x98")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

TEST(DebugTextTest, PathsAreQuotedLikeTexts) { EXPECT_EQ(debug_path("/data/run\n1"), R"("/data/run\n1")"); }

TEST(DebugTextTest, ByteListsInDecimalAndHexadecimal) {
  const std::uint8_t bytes[] = {0xAD, 0x00, 0x1F};
  EXPECT_EQ(debug_bytes(bytes), "[173, 0, 31]");
  EXPECT_EQ(debug_hex_bytes(bytes), "[AD, 00, 1F]");
  EXPECT_EQ(debug_hex_bytes({}), "[]");
}

TEST(DebugTextTest, ShortenedTextsKeepABoundedPrefixAndTheLength) {
  EXPECT_EQ(shortened("abcd", 4), "abcd");
  EXPECT_EQ(shortened("abcdef", 4), "abcd ... (4 of 6 bytes)");
  EXPECT_EQ(shortened("ab\xc3\xa9"
                      "cd",
                      3),
            "ab ... (2 of 6 bytes)");  // never half of the é
  // With 300000 one-byte characters and a limit of 4096, no continuation byte moves the cut, so
  // the prefix is exactly 4096 bytes.
  EXPECT_EQ(shortened(std::string(300'000, 'x'), 4096).size(),
            4096 + std::string(" ... (4096 of 300000 bytes)").size());
}

}  // namespace debug_text_test
}  // namespace common
