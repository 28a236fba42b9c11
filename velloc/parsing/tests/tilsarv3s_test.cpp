/*
 * Checks the tilsarv3s parser, which works out the number of channels and windows from the byte
 * count and the block headers rather than taking them from the metadata. event_of builds an event
 * of three header words, one block per channel per window, and one footer word. Each sample
 * encodes channel, window and index, so the expected values can be read off directly. The tests
 * cover the choice when one length fits two shapes, per-window timing words, 13-bit sample
 * decoding, and inputs the parser rejects.
 */
#include "velloc/parsing/tilsarv3s.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velloc/parsing/tests/event_bytes.hpp"

namespace velloc::parsing::tilsarv3s {
namespace tilsarv3s_test {

using testing::make_params;
using testing::WordWriter;
using window_util::ChanWinds;
using Floats = std::vector<float>;
using Words = std::vector<std::uint16_t>;

// Default word layout: channel in bits 8-9, label in bits 0-7, 13-bit samples.
std::uint16_t header(unsigned channel, unsigned label) { return static_cast<std::uint16_t>(channel << 8 | label); }

// Three header words, `windows` windows of one 4-sample block per channel (all
// blocks of window k labelled k), one footer word. Samples are
// 100 * channel + 10 * window + index.
WordWriter event_of(unsigned channels, unsigned windows) {
  WordWriter w;
  w.repeat(0, 3);
  for (unsigned win = 0; win < windows; ++win) {
    for (unsigned ch = 0; ch < channels; ++ch) {
      w.word(header(ch, win));
      for (unsigned i = 0; i < 4; ++i) w.word(static_cast<std::uint16_t>(100 * ch + 10 * win + i));
    }
  }
  w.word(0x1234);
  return w;
}

TEST(Tilsarv3S, AmbiguousLengthPrefersMostChannels) {
  const Params params = make_params("tilsarv3s", 4, 8, 4);
  const auto four = event_of(4, 2);
  // 3 + 2 windows * 4 channels * 5 words + 1 = 44 words (88 bytes). event_of(2, 4) has the same
  // length, so the parser must choose between the two shapes.
  ASSERT_EQ(four.bytes().size(), 88u);
  const auto parsed = parse_into(four.view(), params);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->data().size(), 4u);
  EXPECT_EQ(parsed->data()[2], (Floats{200, 201, 202, 203, 210, 211, 212, 213}));
  EXPECT_EQ(parsed->window_labels()[2], (Words{0, 1}));
  // With no words after the blocks, a window's timing word is its last sample.
  EXPECT_EQ(parsed->window_timings(), (Words{303, 313}));
}

TEST(Tilsarv3S, FewerInferredChannelsThanParamsIsMissingData) {
  const auto two = event_of(2, 4);
  ASSERT_EQ(two.bytes().size(), 88u);
  auto cache = ParamsCache::from(make_params("tilsarv3s", 4, 8, 4));
  ASSERT_TRUE(cache.ok());
  // This event is rejected when read as four channels, so get_chan_winds settles on two channels
  // by four windows. Metadata asking for four channels then reports MissingData.
  EXPECT_EQ(test_chanwinds(two.view(), *cache, 4).error(), ParsingError::InvalidWindow);
  EXPECT_EQ(get_chan_winds(two.view(), *cache), (ChanWinds{2, 4}));
  EXPECT_EQ(parse_into(two.view(), make_params("tilsarv3s", 4, 8, 4)).error(), ParsingError::MissingData);

  const auto parsed = parse_into(two.view(), make_params("tilsarv3s", 2, 8, 4));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->window_labels()[1], (Words{0, 1, 2, 3}));
  // 4 windows of 4 samples give 16 time entries and one timing word per window.
  EXPECT_EQ(parsed->time()[1].size(), 16u);
  EXPECT_EQ(parsed->window_timings().size(), 4u);
}

TEST(Tilsarv3S, FieldsDecode) {
  WordWriter w;
  w.repeat(0, 3);
  for (unsigned ch = 0; ch < 4; ++ch) w.word(header(ch, 5)).words({0xFFFF, 0x2001, 0, 0});
  w.word(0);
  const auto parsed = parse_into(w.view(), make_params("tilsarv3s", 4, 8, 4));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(header(3, 5), 0x0305);
  // 0xFFFF keeps its low 13 bits, 8191, and 0x2001 loses bit 13, leaving 1.
  EXPECT_EQ(parsed->data()[3], (Floats{8191, 1, 0, 0}));
  EXPECT_EQ(parsed->window_labels()[3], (Words{5}));
}

TEST(Tilsarv3S, WordAfterTheBlocksIsOnlyTheTimingWord) {
  WordWriter w;
  w.repeat(0, 3);
  for (unsigned win = 0; win < 2; ++win) {
    for (unsigned ch = 0; ch < 2; ++ch) w.word(header(ch, win)).words({7, 8});
    w.word(0xABCD);
  }
  w.word(0);
  const auto parsed =
      parse_into(w.view(), make_params("tilsarv3s", 2, 4, 2, "{n_window_headers: 1, n_window_footers: 1}"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->window_timings(), (Words{0xABCD, 0xABCD}));
  EXPECT_EQ(parsed->data()[0], (Floats{7, 8, 7, 8}));
  EXPECT_EQ(parsed->data()[1], (Floats{7, 8, 7, 8}));
}

TEST(Tilsarv3S, Failures) {
  WordWriter stray = event_of(2, 4);
  // The second block of the first window names channel 3 with the window's label.
  const std::vector<std::uint8_t> bytes = [&] {
    auto b = stray.bytes();
    // Word 8 is the header of the second block. It is big-endian, so byte 16 is its high byte,
    // which holds the channel bits.
    b[2 * 8] = 0x03;
    return b;
  }();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    Params params;
    ParsingError expected;
  };
  // An event holding as many windows as the metadata allows is rejected as a length error, and so
  // is any event under zero windows.
  const std::vector<Case> cases = {
      {"no bytes", {}, make_params("tilsarv3s", 4, 8, 4), ParsingError::MissingData},
      {"odd", {1, 2, 3}, make_params("tilsarv3s", 4, 8, 4), ParsingError::UnexpectedLength},
      {"all windows", event_of(1, 8).bytes(), make_params("tilsarv3s", 1, 8, 4), ParsingError::UnexpectedLength},
      {"windows 0", event_of(1, 1).bytes(), make_params("tilsarv3s", 1, 0, 4), ParsingError::UnexpectedLength},
      {"channel at or above the inferred count", bytes, make_params("tilsarv3s", 4, 8, 4),
       ParsingError::InvalidChannel},
      {"empty block", event_of(1, 1).bytes(), make_params("tilsarv3s", 1, 8, 0, "{n_channel_headers: 0}"),
       ParsingError::InvalidParameters},
      {"shift", event_of(1, 1).bytes(), make_params("tilsarv3s", 1, 8, 4, "{chan_shift: 16}"),
       ParsingError::InvalidParameters},
      {"overflowing frame", event_of(1, 1).bytes(),
       make_params("tilsarv3s", 1, 8, 4, "{n_event_headers: 18446744073709551615}"), ParsingError::InvalidParameters},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_into(c.bytes, c.params).error(), c.expected) << c.name;
}

TEST(Tilsarv3S, QuickCheckLooksOnlyAtTheByteCount) {
  const auto unusable = make_params("tilsarv3s", 4, 8, 4, "{chan_shift: 99}");
  // Two bytes pass even with an unusable channel shift, because fast_validate checks only the byte
  // count. A single byte fails because it is not a whole word.
  EXPECT_TRUE(fast_validate(std::vector<std::uint8_t>{0, 0}, unusable).ok());
  EXPECT_EQ(fast_validate(std::vector<std::uint8_t>{0}, unusable).error(), ParsingError::UnexpectedLength);
}

}  // namespace tilsarv3s_test
}  // namespace velloc::parsing::tilsarv3s
