// Latin-1 texts turned into their bytes, in blocks of 16 and byte by byte:
// every split of a two-byte sequence across blocks, and a code point past 255
// anywhere.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "velloc/calibration/pickle_text.hpp"

namespace velloc::calibration::pickle {
namespace {

std::string utf8(unsigned code_point) {
  std::string s;
  append_utf8(s, code_point);
  return s;
}

TEST(PickleText, Latin1TextsGiveTheirBytes) {
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    // From all ASCII (whole blocks at once) to no ASCII at all.
    const unsigned non_ascii_percent = round % 5 * 25;
    const std::size_t length = random() % 80;
    std::string bytes;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned c = random() % 100 < non_ascii_percent ? 0x80 + random() % 128 : random() % 128;
      bytes += static_cast<char>(c);
      text += utf8(c);
    }
    auto got = latin1_bytes(text);
    ASSERT_TRUE(got.has_value()) << round;
    ASSERT_EQ(*got, bytes) << round;

    // One code point past 255 anywhere refuses the text.
    const unsigned past[] = {0x100, 0x7FF, 0x20AC, 0xFFFF, 0x1F600};
    std::string bad = text;
    const std::size_t at = text.empty() ? 0 : random() % text.size();
    std::size_t boundary = at;
    while (boundary > 0 && (static_cast<unsigned char>(text[boundary]) & 0xC0) == 0x80) --boundary;
    bad.insert(boundary, utf8(past[round % 5]));
    EXPECT_FALSE(latin1_bytes(bad).has_value()) << round;
  }
}

}  // namespace
}  // namespace velloc::calibration::pickle
