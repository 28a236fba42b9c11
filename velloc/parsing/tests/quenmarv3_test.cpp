/*
 * Tests the quenmarv3 layout, where an event's byte length can fit more than one pair of channel
 * and window counts. event_of builds events from three header words, then for each window one
 * header-plus-four-samples block per channel and a filler closing word, then a trailing filler
 * word. The tests check how get_chan_winds chooses among pairs of equal length, using
 * test_chanwinds to check a candidate. They also check that each block goes to the channel its
 * header names and that filler words never become samples. Finally they check which lengths and
 * settings are refused.
 */
#include "velloc/parsing/quenmarv3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "velloc/parsing/tests/event_bytes.hpp"

namespace velloc::parsing::quenmarv3 {
namespace quenmarv3_test {

using testing::make_params;
using testing::WordWriter;
using window_util::ChanWinds;
using Floats = std::vector<float>;
using Words = std::vector<std::uint16_t>;

// Default word layout: channel in bits 10-11, label in bits 1-9, samples in 1-12.
std::uint16_t header(unsigned channel, unsigned label) {
  // For example, channel 2 and label 5 give 2 << 10 | 5 << 1 = 0x0800 | 0x000A = 0x080A.
  return static_cast<std::uint16_t>(channel << 10 | label << 1);
}
// Decoding drops bit 0, so sample(3) stores 6 and the parser reads 3 again.
std::uint16_t sample(unsigned value) { return static_cast<std::uint16_t>(value << 1); }

constexpr std::uint16_t kFiller = 0x1FFE;  // decodes to 4095 if it ever became a sample

// Three header words, `windows` windows of one 4-sample block per channel and a
// closing word, one trailing word. Sample values are 100 * channel + window.
WordWriter event_of(unsigned channels, unsigned windows, unsigned first_label = 0) {
  WordWriter w;
  w.repeat(0, 3);
  for (unsigned win = 0; win < windows; ++win) {
    for (unsigned ch = 0; ch < channels; ++ch) {
      w.word(header(ch, first_label + win));
      w.repeat(sample(100 * ch + win), 4);
    }
    // One closing word per window, so a window of c channels takes 5c + 1 words.
    w.word(kFiller);
  }
  // An event is 3 + windows * (5 * channels + 1) + 1 words long.
  w.word(kFiller);
  return w;
}

TEST(Quenmarv3, AmbiguousLengthPrefersMostChannelsThatPassTheWindowTest) {
  const Params params = make_params("quenmarv3", 4, 8, 4);
  const auto four = event_of(4, 2);
  const auto one = event_of(1, 7);
  // The lengths collide: 4 channels and 2 windows give 3 + 2 * 21 + 1 = 46 words, and 1 channel
  // and 7 windows give 3 + 7 * 6 + 1 = 46 words, both 92 bytes.
  ASSERT_EQ(four.bytes().size(), 92u);
  ASSERT_EQ(one.bytes().size(), 92u);

  auto cache = ParamsCache::from(params);
  ASSERT_TRUE(cache.ok());
  // Both pairs fit 92 bytes, and the four-channel reading passes the window test, so four channels
  // are chosen over one.
  EXPECT_EQ(get_chan_winds(four.view(), *cache), (ChanWinds{4, 2}));
  // Read as four channels, the one-channel event fails the window test with InvalidWindow, which
  // leaves (1, 7) as the only pair for get_chan_winds.
  EXPECT_EQ(test_chanwinds(one.view(), *cache, 4).error(), ParsingError::InvalidWindow);
  EXPECT_EQ(get_chan_winds(one.view(), *cache), (ChanWinds{1, 7}));

  const auto parsed_four = parse_into(four.view(), params);
  ASSERT_TRUE(parsed_four.ok());
  for (unsigned ch = 0; ch < 4; ++ch) {
    EXPECT_EQ(parsed_four->data()[ch], (Floats{100.f * ch, 100.f * ch, 100.f * ch, 100.f * ch, 100.f * ch + 1,
                                               100.f * ch + 1, 100.f * ch + 1, 100.f * ch + 1}));
    EXPECT_EQ(parsed_four->window_labels()[ch], (Words{0, 1}));
  }

  const auto parsed_one = parse_into(one.view(), params);
  ASSERT_TRUE(parsed_one.ok());
  // 7 windows of 4 samples give 28 samples. Channel 3 is allowed by the params but absent from
  // this reading, so it stays empty.
  EXPECT_EQ(parsed_one->data()[0].size(), 28u);
  EXPECT_EQ(parsed_one->window_labels()[0], (Words{0, 1, 2, 3, 4, 5, 6}));
  // time is label * samples + position, so the last sample of label 6 is 6 * 4 + 3 = 27.
  EXPECT_EQ(parsed_one->time()[0].back(), 27);
  EXPECT_TRUE(parsed_one->data()[3].empty());
}

TEST(Quenmarv3, LoneCandidateIsTakenWithoutTheWindowTest) {
  // 2 channels x 1 window is the only pair of this length; its blocks carry
  // different labels, which only matters when candidates compete.
  WordWriter w;
  w.repeat(0, 3).word(header(0, 1)).repeat(0, 4).word(header(1, 2)).repeat(0, 4).word(0).word(0);
  const auto parsed = parse_into(w.view(), make_params("quenmarv3", 2, 8, 4));
  ASSERT_TRUE(parsed.ok());
  // The two blocks of one window carry labels 1 and 2, which would fail the window test. With a
  // single candidate that test is not run, and each label is kept.
  EXPECT_EQ(parsed->window_labels()[0], (Words{1}));
  EXPECT_EQ(parsed->window_labels()[1], (Words{2}));
}

TEST(Quenmarv3, EachBlockGoesToTheChannelItsHeaderNames) {
  // 2 channels x 2 windows is the only pair of this length; the second window
  // holds two blocks of channel 1 and none of channel 0.
  WordWriter w;
  w.repeat(0, 3);
  // Pairs are (channel, label) in writing order; a closing word follows every second block.
  const std::vector<std::pair<unsigned, unsigned>> blocks = {{0, 0}, {1, 0}, {1, 1}, {1, 1}};
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    w.word(header(blocks[k].first, blocks[k].second));
    // The value 10 * k + i tells which block and position each sample came from.
    for (unsigned i = 0; i < 4; ++i) w.word(sample(10 * k + i));
    if (k % 2 == 1) w.word(kFiller);
  }
  w.word(kFiller);
  const auto parsed = parse_into(w.view(), make_params("quenmarv3", 2, 8, 4));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->data()[0], (Floats{0, 1, 2, 3}));
  EXPECT_EQ(parsed->data()[1], (Floats{10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33}));
  EXPECT_EQ(parsed->window_labels()[0], (Words{0}));
  EXPECT_EQ(parsed->window_labels()[1], (Words{0, 1, 1}));
  // Times follow the labels, not the order of arrival: labels 0, 1, 1 give 0-3, 4-7, 4-7, so the
  // repeated label repeats its times.
  EXPECT_EQ(parsed->time()[1], (Words{0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7}));
}

TEST(Quenmarv3, ClosingAndTrailingWordsNeverBecomeSamples) {
  const auto parsed = parse_into(event_of(2, 3).view(), make_params("quenmarv3", 2, 8, 4));
  ASSERT_TRUE(parsed.ok());
  for (const auto& channel : parsed->data()) {
    EXPECT_EQ(channel.size(), 12u);
    // 4095 is what kFiller decodes to, so a count of zero shows that both the per-window closing
    // words and the trailing word were skipped.
    EXPECT_EQ(std::count(channel.begin(), channel.end(), 4095.f), 0);
  }
  // These fields are expected to stay at zero for this layout.
  EXPECT_EQ(parsed->prev_final_window, 0);
  EXPECT_EQ(parsed->trigger_time_ns, 0u);
  EXPECT_EQ(parsed->event_id, 0);
}

TEST(Quenmarv3, FieldsDecode) {
  WordWriter w;
  // 0x0C14 has 3 in bits 10-11 and 20 >> 1 = 10 in bits 1-9, so it names channel 3, label 10.
  // 0x1FFF keeps bits 1-12, giving 4095.
  w.repeat(0, 3).words({0x0C14, 0x1FFF, 0x0002, 0x0004, 0x0006, 0x0000, 0x0000});
  // A buffer of 16 windows leaves room for label 10.
  const auto parsed = parse_into(w.view(), make_params("quenmarv3", 4, 16, 4));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->data()[3], (Floats{4095, 1, 2, 3}));
  EXPECT_EQ(parsed->window_labels()[3], (Words{10}));
}

TEST(Quenmarv3, LengthsOutsideTheTable) {
  struct Case {
    const char* name;
    WordWriter event;
    Params params;
    ParsingError expected;
  };
  // These cases show that window counts must stay below the buffer size: 8 windows in a buffer of
  // 8, or 1 in a buffer of 1 or 0, are refused. A 3-channel event under 2-channel params matches
  // no (channel, window) pair of its length.
  const std::vector<Case> cases = {
      {"no bytes", WordWriter(), make_params("quenmarv3", 2, 8, 4), ParsingError::MissingData},
      {"odd", WordWriter().byte(1), make_params("quenmarv3", 2, 8, 4), ParsingError::UnexpectedLength},
      {"all windows", event_of(1, 8), make_params("quenmarv3", 2, 8, 4), ParsingError::UnexpectedLength},
      {"no windows", event_of(1, 1), make_params("quenmarv3", 2, 0, 4), ParsingError::UnexpectedLength},
      {"one window buffer", event_of(1, 1), make_params("quenmarv3", 2, 1, 4), ParsingError::UnexpectedLength},
      {"more channels than params", event_of(3, 1), make_params("quenmarv3", 2, 8, 4), ParsingError::UnexpectedLength},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_into(c.event.view(), c.params).error(), c.expected) << c.name;
}

TEST(Quenmarv3, ChannelBeyondParamsFails) {
  WordWriter w;
  // With chanmask 0x1C00 and the default shift of 10, the header 0x1400 gives channel 5, beyond
  // the 4 channels in params.
  w.repeat(0, 3).word(0x1400).repeat(0, 4).word(0).word(0);
  const auto parsed = parse_into(w.view(), make_params("quenmarv3", 4, 8, 4, "{chanmask: 0x1C00}"));
  EXPECT_EQ(parsed.error(), ParsingError::InvalidChannel);
}

TEST(Quenmarv3, ResultDoesNotDependOnTheWindowBufferSize) {
  // 8 windows need a buffer of at least 9. A buffer of 2^40 windows must give the same data and
  // times as the buffer of 9.
  const auto event = event_of(8, 8);
  const auto small = parse_into(event.view(), make_params("quenmarv3", 8, 9, 4));
  const auto huge = parse_into(event.view(), make_params("quenmarv3", 8, std::uint64_t{1} << 40, 4));
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(huge.ok());
  EXPECT_EQ(small->data(), huge->data());
  EXPECT_EQ(small->time(), huge->time());
}

TEST(Quenmarv3, SettingsItCannotUse) {
  const auto event = event_of(2, 2);
  struct Case {
    const char* others;
    std::uint64_t samples;
  };
  // Each setting here is refused on its own. The last two pairs make a block whose channel headers
  // plus samples add to zero in 64 bits: 0 + 0 directly, and 1 + UINT64_MAX by wrapping.
  const std::vector<Case> cases = {
      {"{n_footer_words: 0}", 4},
      {"{chan_shift: 16}", 4},
      {"{n_last_bits: 16}", 4},
      {"{n_channel_headers: 0}", 0},
      {"{n_channel_headers: 1}", UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_into(event.view(), make_params("quenmarv3", 2, 8, c.samples, c.others)).error(),
              ParsingError::InvalidParameters)
        << c.others;
  }
  // A channel count of 2^40 is refused as a bad parameter before the bytes are looked at.
  EXPECT_EQ(parse_into(event.view(), make_params("quenmarv3", std::uint64_t{1} << 40, 8, 4)).error(),
            ParsingError::InvalidParameters);
  // 100 event headers is an accepted setting, but the 26-word event is shorter than that, so the
  // error is about the length rather than the parameters.
  EXPECT_EQ(parse_into(event.view(), make_params("quenmarv3", 2, 8, 4, "{n_event_headers: 100}")).error(),
            ParsingError::UnexpectedLength);
}

}  // namespace quenmarv3_test
}  // namespace velloc::parsing::quenmarv3
