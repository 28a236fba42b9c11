#include "velloc/parsing/marlquin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velloc/parsing/tests/event_bytes.hpp"

namespace velloc::parsing::marlquin {
namespace marlquin_test {

using testing::make_params;
using testing::WordWriter;
using Words = std::vector<std::uint16_t>;

// Chips of `channels / 2` channels, 2 samples per window, 3 chip header words,
// one window header word and 0xFFFF between chips: the board's defaults.
Params params(std::uint64_t channels, const std::string& others = "{}", std::uint64_t samples = 2) {
  return make_params("marlquin_plessor", channels, 8, samples, others);
}

// Chip header words (the first names the chip), then whole windows.
WordWriter& chip(WordWriter& w, std::uint16_t number, const Words& windows) {
  w.words({static_cast<std::uint16_t>(number << 12), 0x0AAA, 0x0BBB});
  for (const std::uint16_t word : windows) w.word(word);
  return w;
}

TEST(MarlquinParse, ChipsAndWindowHeadersNameTheChannel) {
  WordWriter w;
  chip(w, 0, {0x0102, 0x0010, 0xFABC});  // chip 0, channel 1, label 2
  w.word(0xFFFF);
  chip(w, 1, {0x0305, 0x0020, 0x0021});  // chip 1 of 4 channels, channel 3, label 5
  w.word(0x1234);                        // closing word

  const auto event = parse_into(w.view(), params(8));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->data()[1], (std::vector<float>{16.0f, 2748.0f}));  // 0xFABC masked to 12 bits
  EXPECT_EQ(event->window_labels()[1], (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(event->data()[7], (std::vector<float>{32.0f, 33.0f}));
  EXPECT_EQ(event->window_labels()[7], (std::vector<std::uint16_t>{5}));
  EXPECT_EQ(event->time()[7], (std::vector<std::uint16_t>{0, 1}));
  for (const std::size_t c : {0, 2, 3, 4, 5, 6}) {
    EXPECT_TRUE(event->data()[c].empty()) << c;
    EXPECT_TRUE(event->time()[c].empty()) << c;
  }
  EXPECT_EQ(event->channel_timing(), nullptr);
}

TEST(MarlquinParse, WindowsOfOneChannelKeepTheirOrderAndAlignment) {
  // Channel 1 gets labels 7 then 0 (the circular buffer of 8 wrapped), with
  // a window of channel 2 in between; a header-only chip block adds nothing.
  WordWriter w;
  chip(w, 0, {0x0107, 0x0001, 0x0002, 0x0203, 0x0009, 0x0009, 0x0100, 0x0003, 0x0004});
  w.word(0xFFFF);
  chip(w, 1, {});
  w.word(0xFFFF);  // the closing word is ignored even when it equals the footer

  const auto event = parse_into(w.view(), params(4));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->data()[1], (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(event->window_labels()[1], (std::vector<std::uint16_t>{7, 0}));
  EXPECT_EQ(event->time()[1], (std::vector<std::uint16_t>{0, 1, 2, 3}));
  EXPECT_EQ(event->window_labels()[2], (std::vector<std::uint16_t>{3}));
}

TEST(MarlquinParse, SettingsKeysChangeTheLayout) {
  // One chip header word, two window header words, channel in bits 12-13,
  // 4-bit labels, 8-bit samples, chips of 2 channels separated by 0xABCD.
  const Params p = params(4,
                          "{num_chips: 2, n_chip_headers: 1, n_window_headers: 2, chanmask: 0x3000, chan_shift: 12,"
                          " windmask: 0x000F, databitmask: 0x00FF, chip_stop_word: 0xABCD}");
  WordWriter w;
  w.words({0x0000, 0x10F3, 0x7777, 0x01FF, 0x0102});  // chip 0: channel 1, label 3
  w.word(0xABCD);
  w.words({0x1000, 0x0004, 0x7777, 0x0005, 0x0006});  // chip 1: channel 0 -> 2, label 4
  w.word(0x0000);

  const auto event = parse_into(w.view(), p);
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->data()[1], (std::vector<float>{255, 2}));
  EXPECT_EQ(event->window_labels()[1], (std::vector<std::uint16_t>{3}));
  EXPECT_EQ(event->data()[2], (std::vector<float>{5, 6}));
  EXPECT_EQ(event->window_labels()[2], (std::vector<std::uint16_t>{4}));
}

TEST(MarlquinParse, ChannelBitsBeyondAChipReachTheNextChip) {
  // "num_chips" 4 over 8 channels: 2 channels per chip, yet the mask allows 0-3.
  WordWriter w;
  chip(w, 0, {0x0301, 0x0001, 0x0002}).word(0);
  const auto event = parse_into(w.view(), params(8, "{num_chips: 4}"));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->window_labels()[3], (std::vector<std::uint16_t>{1}));
}

TEST(MarlquinParse, WithoutChipHeadersAnEmptyBlockAddsNothing) {
  // The first word of a block is then its first window header; an empty block
  // has no chip to read.
  WordWriter w;
  w.words({0x0102, 0x0005, 0x0006, 0xFFFF, 0x0000});
  const auto event = parse_into(w.view(), params(4, "{n_chip_headers: 0}"));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->data()[1], (std::vector<float>{5, 6}));
}

struct FailureCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::uint64_t channels;
  std::string others;
  ParsingError error;
  std::uint64_t samples = 2;
};

std::vector<std::uint8_t> words_of(const Words& words) {
  WordWriter w;
  for (const std::uint16_t word : words) w.word(word);
  return w.bytes();
}

TEST(MarlquinParse, MalformedEventsAndSettingsFail) {
  const Words good = {0x0000, 0x0AAA, 0x0BBB, 0x0102, 0x0001, 0x0002, 0x0000};
  const std::vector<FailureCase> cases = {
      {"no bytes", {}, 8, "{}", ParsingError::MissingData},
      {"odd byte count", {0x00, 0x00, 0x00}, 8, "{}", ParsingError::UnexpectedLength},
      {"one word is one empty block", words_of({0x0000}), 8, "{}", ParsingError::UnexpectedLength},
      {"footer before the closing word", words_of({0x0000, 0x0AAA, 0x0BBB, 0xFFFF, 0x0000}), 8, "{}",
       ParsingError::UnexpectedLength},
      {"doubled footer", words_of({0x0000, 0x0AAA, 0x0BBB, 0xFFFF, 0xFFFF, 0x1000, 0x0AAA, 0x0BBB, 0x0000}), 8, "{}",
       ParsingError::UnexpectedLength},
      {"part of a window", words_of({0x0000, 0x0AAA, 0x0BBB, 0x0102, 0x0001, 0x0000}), 8, "{}",
       ParsingError::UnexpectedLength},
      {"channel beyond the event", words_of(good), 1, "{}", ParsingError::InvalidChannel},
      {"chip beyond the event", words_of({0xF000, 0x0AAA, 0x0BBB, 0x0102, 0x0001, 0x0002, 0x0000}), 8, "{}",
       ParsingError::InvalidChannel},
      {"a bad channel is found before a later short block",
       words_of({0x0000, 0x0AAA, 0x0BBB, 0x0302, 0x0001, 0x0002, 0xFFFF, 0x1000, 0x0000}), 2, "{}",
       ParsingError::InvalidChannel},
      {"no chips", words_of(good), 8, "{num_chips: 0}", ParsingError::InvalidParameters},
      {"channel shift of 16", words_of(good), 8, "{chan_shift: 16}", ParsingError::InvalidParameters},
      {"windows without words", words_of(good), 8, "{n_window_headers: 0}", ParsingError::InvalidParameters, 0},
      {"window length overflows", words_of(good), 8, "{n_window_headers: 18446744073709551615}",
       ParsingError::InvalidParameters},
      {"more channels than any board", words_of(good), std::uint64_t{1} << 40, "{}", ParsingError::InvalidParameters},
  };
  for (const FailureCase& c : cases) {
    const auto event = parse_into(c.bytes, params(c.channels, c.others, c.samples));
    ASSERT_FALSE(event.ok()) << c.name;
    EXPECT_EQ(event.error(), c.error) << c.name;
  }
}

TEST(MarlquinValidate, ChecksOnlyTheByteCount) {
  const Params p = params(8);
  EXPECT_EQ(fast_validate({}, p).error(), ParsingError::MissingData);
  EXPECT_EQ(fast_validate(words_of({0x0000}), p).ok(), true);
  const std::vector<std::uint8_t> odd = {0x00};
  EXPECT_EQ(fast_validate(odd, p).error(), ParsingError::UnexpectedLength);
}

}  // namespace marlquin_test
}  // namespace velloc::parsing::marlquin
