/*
 * Checks hex encoding and decoding, covering both the results and the error values with their
 * messages.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace common {
namespace hex_test {

using Bytes = std::vector<std::uint8_t>;

TEST(HexTest, EveryByteRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // The 256 bytes give 512 lower-case digits, ending with those of 0xFE and 0xFF.
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(*hex_decode(text), all);
  EXPECT_EQ(hex_encode(Bytes{}), "");
}

TEST(HexTest, DecodingReadsEitherCaseAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<Bytes> bytes;
    // Defaulted, so success cases need give no error or message.
    HexError error{};
    const char* message = "";
  };
  using K = HexError::Kind;
  // "abc" fails on its length before any digit is read. "12 3" has an even length, so the space at
  // index 2 is found. The line feed's message shows it escaped by debug_quote.
  const Case cases[] = {
      {"0AfF", Bytes{0x0A, 0xFF}},
      {"", Bytes{}},
      {"abc", std::nullopt, {K::OddLength, 3}, "odd number of hexadecimal digits (3)"},
      {"0x12", std::nullopt, {K::InvalidCharacter, 1, 'x'}, "invalid hexadecimal character \"x\" at position 1"},
      {"12 3", std::nullopt, {K::InvalidCharacter, 2, ' '}, "invalid hexadecimal character \" \" at position 2"},
      {"g0", std::nullopt, {K::InvalidCharacter, 0, 'g'}, "invalid hexadecimal character \"g\" at position 0"},
      {"0\n", std::nullopt, {K::InvalidCharacter, 1, '\n'}, "invalid hexadecimal character \"\\n\" at position 1"},
  };
  for (const Case& c : cases) {
    auto decoded = hex_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(*decoded, *c.bytes);
      continue;
    }
    ASSERT_FALSE(decoded) << c.text;
    // HexError's defaulted == compares kind, position and character, so an OddLength case expects
    // character 0.
    EXPECT_EQ(decoded.error(), c.error) << c.text;
    EXPECT_EQ(decoded.error().text(), c.message);
  }
}

}  // namespace hex_test
}  // namespace common
