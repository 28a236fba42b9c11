#include "velloc/parsing/gostrelv1.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "velloc/parsing/tests/event_bytes.hpp"

namespace velloc::parsing::gostrelv1 {
namespace gostrelv1_test {

using testing::make_params;
using testing::WordWriter;
using Labels = std::vector<std::uint16_t>;

struct Window {
  std::uint16_t label;
  std::uint16_t channel;  // within the chip
  std::uint16_t sample;   // every sample word of the window
};

struct Shape {
  std::size_t samples = 2;
  std::size_t event_headers = 7;
  std::size_t window_headers = 2;
  std::size_t footers = 1;
};

Params params(std::uint64_t channels, const Shape& shape = {}, std::uint64_t windows = 8) {
  const std::string others = "{n_event_headers: " + std::to_string(shape.event_headers) +
                             ", n_window_headers: " + std::to_string(shape.window_headers) +
                             ", n_footer_words: " + std::to_string(shape.footers) + "}";
  return make_params("gostrel", channels, windows, shape.samples, others);
}

// A whole chip block: headers, four windows, footers and the block's last word.
WordWriter& block(WordWriter& w, std::uint16_t chip, const std::array<Window, 4>& windows, const Shape& shape = {}) {
  w.word(chip).repeat(0x0E0E, shape.event_headers - 1);
  for (const Window& win : windows) {
    w.words({win.label, win.channel}).repeat(0x4848, shape.window_headers - 2);
    w.repeat(win.sample, shape.samples);
  }
  return w.repeat(0xF0F0, shape.footers + 1);
}

std::array<Window, 4> chip_windows(std::uint16_t label, std::uint16_t sample = 1) {
  return {Window{label, 0, sample}, Window{label, 1, sample}, Window{label, 2, sample}, Window{label, 3, sample}};
}

WordWriter& trailer(WordWriter& w) { return w.words({0xDEAD, 0xBEEF}); }

TEST(Gostrelv1Parse, ChipAndChannelWordsNameTheEventChannel) {
  WordWriter w;
  block(w, 2, {Window{4, 3, 0xFFFF}, Window{5, 0, 7}, Window{6, 1, 8}, Window{7, 2, 9}});
  block(w, 0, {Window{1, 5, 3}, Window{1, 0, 4}, Window{1, 1, 5}, Window{1, 2, 6}});
  trailer(w);

  const auto event = parse_into(w.view(), params(12));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->data()[11], (std::vector<float>{65535, 65535}));  // words taken whole
  EXPECT_EQ(event->window_labels()[11], (Labels{4}));
  EXPECT_EQ(event->data()[5], (std::vector<float>{3, 3}));  // chip 0, channel word 5
  EXPECT_EQ(event->window_labels()[5], (Labels{1}));
  EXPECT_EQ(event->time()[8], (std::vector<std::uint16_t>{0, 1}));
  EXPECT_TRUE(event->data()[3].empty());
  EXPECT_EQ(event->channel_timing(), nullptr);
}

TEST(Gostrelv1Parse, WindowsOfLaterBlocksFollowOnTheTimeAxis) {
  // The circular buffer of 8 windows wraps between the two blocks of chip 0.
  WordWriter w;
  block(w, 0, chip_windows(7, 1));
  block(w, 0, chip_windows(0, 2));
  trailer(w);
  const auto event = parse_into(w.view(), params(4));
  ASSERT_TRUE(event.ok()) << display(event.error());
  for (std::size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(event->data()[c], (std::vector<float>{1, 1, 2, 2})) << c;
    EXPECT_EQ(event->window_labels()[c], (Labels{7, 0})) << c;
    EXPECT_EQ(event->time()[c], (std::vector<std::uint16_t>{0, 1, 2, 3})) << c;
  }
}

TEST(Gostrelv1Length, WholeBlocksUpToTwoSpareWords) {
  struct Case {
    std::size_t samples;
    std::size_t chips;      // whole blocks written
    std::ptrdiff_t adjust;  // words added to (or cut from) chips x T
    bool ok;
  };
  // T is 25 words with 2 samples and 273 words with 64.
  const std::vector<Case> cases = {
      {64, 1, 0, true},    // 546 bytes: the trailer cuts the block back to its window area
      {64, 1, 2, true},    // 550 bytes
      {64, 1, -1, false},  // 544 bytes: less than one block
      {2, 3, 0, true},    {2, 3, 1, true},
      {2, 3, 2, true},    {2, 3, 3, false},  // a block of one word after the last whole one
      {2, 3, 24, false},                     // (N + 1) x T - 1: the last block ends inside its windows
      {2, 3, -1, false},                     // N x T - 1: likewise
  };
  for (const Case& c : cases) {
    const Shape shape{c.samples};
    WordWriter w;
    for (std::size_t chip = 0; chip < c.chips; ++chip) block(w, 0, chip_windows(0), shape);
    std::vector<std::uint8_t> bytes = w.bytes();
    bytes.resize(bytes.size() + 2 * c.adjust, 0);
    const auto event = parse_into(bytes, params(4, shape));
    const std::string name = std::to_string(c.samples) + " samples, " + std::to_string(bytes.size()) + " bytes";
    ASSERT_EQ(event.ok(), c.ok) << name;
    if (c.ok) {
      EXPECT_EQ(event->window_labels()[0].size(), c.chips) << name;
    } else {
      EXPECT_EQ(event.error(), ParsingError::UnexpectedLength) << name;
    }
  }
  const std::vector<std::uint8_t> odd(547, 0);
  EXPECT_EQ(fast_validate(odd, params(4, Shape{64})).error(), ParsingError::UnexpectedLength);
}

TEST(Gostrelv1Parse, FurtherHeaderAndFooterWordsAreSkipped) {
  // Three window header words and no or three footer words: the samples still
  // follow all header words, and each block holds exactly four windows.
  for (const std::size_t footers : {0, 3}) {
    const Shape shape{2, 7, 3, footers};
    WordWriter w;
    block(w, 0, chip_windows(3, 9), shape);
    trailer(w);
    const auto event = parse_into(w.view(), params(4, shape));
    ASSERT_TRUE(event.ok()) << footers << ": " << display(event.error());
    EXPECT_EQ(event->data()[2], (std::vector<float>{9, 9})) << footers;
    EXPECT_EQ(event->window_labels()[2], (Labels{3})) << footers;
  }
}

TEST(Gostrelv1Parse, MalformedEventsAndSettingsFail) {
  WordWriter one_chip;
  block(one_chip, 1, chip_windows(0));
  trailer(one_chip);
  struct Case {
    std::string name;
    Params params;
    ParsingError error;
  };
  const std::vector<Case> cases = {
      {"channel beyond the event", params(4), ParsingError::InvalidChannel},
      {"windows without their label and channel words", params(8, Shape{2, 7, 1, 1}), ParsingError::InvalidParameters},
      {"block size overflows", params(8, Shape{2, std::size_t{1} << 63, 2, 1}), ParsingError::InvalidParameters},
      {"more channels than any board", params(std::uint64_t{1} << 40), ParsingError::InvalidParameters},
  };
  for (const Case& c : cases) {
    const auto event = parse_into(one_chip.view(), c.params);
    ASSERT_FALSE(event.ok()) << c.name;
    EXPECT_EQ(event.error(), c.error) << c.name;
  }
}

}  // namespace gostrelv1_test
}  // namespace velloc::parsing::gostrelv1
