/*
 * Tests for the vembrelv1 parser. An event is a stream of big-endian words cut into packages by a
 * stop word. Each package holds a channel word, two timing words, a window label word, the
 * samples, one spare word and the stop word. The helpers small, package and WordWriter build such
 * events. The tests fix which packages count, how masks and the stop_word setting apply, how each
 * channel's time axis follows the window counter across wraps, and which malformed events or
 * settings give which error.
 */
#include "velloc/parsing/vembrelv1.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velloc/parsing/tests/event_bytes.hpp"

namespace velloc::parsing::vembrelv1 {
namespace vembrelv1_test {

using testing::make_params;
using testing::WordWriter;
using Samples = std::vector<std::uint16_t>;
using Labels = std::vector<std::uint16_t>;
using Times = std::vector<std::uint16_t>;

// Packages of 2 samples: 4 fixed words, the samples, one spare word, the stop word.
Params small(std::uint64_t channels, std::uint64_t windows = 64, const std::string& others = "{package_len: 8}") {
  // Two samples per package, so a package is 4 + 2 + 1 + 1 = 8 words, matching package_len 8.
  return make_params("vembrelv1_evalr2", channels, windows, 2, others);
}

WordWriter& package(WordWriter& w, std::uint16_t channel, std::uint16_t label, const Samples& samples,
                    std::uint16_t stop = 0xFA5A) {
  // The channel, the two timing words 0x0001 and 0x0002, then the label.
  w.words({channel, 0x0001, 0x0002, label});
  for (const std::uint16_t s : samples) w.word(s);
  // The spare word is 0x0000. The stop word defaults to 0xFA5A, which the parser uses when no
  // stop_word setting is given.
  return w.words({0x0000, stop});
}

TEST(Vembrelv1Parse, PackageGivesLabelTimingAndSamples) {
  // The board's defaults: 37-word packages of 32 samples.
  WordWriter w;
  // Channel 5, timing words 0x0123 and 0x0456, window label 7; with default settings the two
  // timing words combine to 0x123456.
  w.words({5, 0x0123, 0x0456, 7});
  for (std::uint16_t k = 0; k < 32; ++k) w.word(static_cast<std::uint16_t>(0xF000 + k));
  w.word(0xFA5A);

  const auto event = parse_into(w.view(), make_params("vembrelv1_evalr2", 8, 64, 32));
  ASSERT_TRUE(event.ok()) << display(event.error());
  ASSERT_EQ(event->data()[5].size(), 32u);
  // 0xF000 is 61440, so each sample is its raw word as a float; the last is 61440 + 31.
  EXPECT_EQ(event->data()[5][0], 61440.0f);  // taken whole, no mask
  EXPECT_EQ(event->data()[5][31], 61471.0f);
  EXPECT_EQ(event->window_labels()[5], (Labels{7}));
  ASSERT_NE(event->channel_timing(), nullptr);
  EXPECT_EQ((*event->channel_timing())[5], (std::vector<std::uint32_t>{0x123456}));
  ASSERT_EQ(event->time()[5].size(), 32u);
  // One window of 32 samples is the channel's first window, so its axis runs 0-31.
  EXPECT_EQ(event->time()[5].front(), 0);
  EXPECT_EQ(event->time()[5].back(), 31);
  // Channels without packages keep empty sample and timing lists.
  EXPECT_TRUE(event->data()[4].empty());
  EXPECT_TRUE((*event->channel_timing())[4].empty());
}

TEST(Vembrelv1Parse, OnlyCompletePackagesWithSamplesCount) {
  WordWriter w;
  // A three-word run is shorter than a package and is dropped.
  w.words({0x0001, 0x0002, 0xFA5A});   // a leading short run
  package(w, 60, 1, {0, 0});           // an empty slot: its channel is never checked
  package(w, 1, 2, {0x0011, 0xFA5A});  // a sample equal to the stop word splits it
  package(w, 1, 3, {0x0021, 0x0022});
  // No stop word follows these words, so they form no package.
  w.words({0x0003, 0x0004, 0x0005});  // words behind the last stop word

  const auto event = parse_into(w.view(), small(2));
  ASSERT_TRUE(event.ok()) << display(event.error());
  // Only the last package survives. The 0xFA5A sample cut its package into two short runs, and the
  // all-zero package for channel 60 was skipped before its channel could fail the two-channel
  // event.
  EXPECT_EQ(event->data()[1], (std::vector<float>{0x21, 0x22}));
  EXPECT_EQ(event->window_labels()[1], (Labels{3}));
  EXPECT_TRUE(event->data()[0].empty());
}

TEST(Vembrelv1Parse, CustomStopWordAndMasks) {
  WordWriter w;
  // 0x0F42 & 3 gives channel 2, 0x01F3 & 0xF gives label 3, and 0xBEEF is the stop word read from
  // the hex text beef.
  w.words({0x0F42, 0x00AB, 0x00CD, 0x01F3, 0x0001, 0x0002, 0x0000, 0xBEEF});
  const auto event =
      parse_into(w.view(), small(4, 64,
                                 "{package_len: 8, stop_word: beef, chanmask: 3, abs_wind_mask: 0xF, timing_mask: 0xFF,"
                                 " timing_shift: 16}"));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->window_labels()[2], (Labels{3}));
  // With timing_mask 0xFF and timing_shift 16, 0xAB lands 16 bits up and 0xCD fills the low bits.
  EXPECT_EQ((*event->channel_timing())[2], (std::vector<std::uint32_t>{0xAB00CD}));
}

struct AxisCase {
  std::string name;
  std::vector<Labels> labels;  // per channel
  std::uint64_t windows;
  std::vector<std::vector<std::uint16_t>> window_starts;  // per channel: time of each window's first sample
};

TEST(Vembrelv1TimeAxis, FollowsTheWindowCounterAcrossItsWrap) {
  // With 2 samples per window: 62, 63, 0, 1 over 64 windows are consecutive, so the windows start
  // at 0, 2, 4, 6. A repeated label counts as a full turn of 64 windows, giving 128. Channel 1's
  // first label 5 is two windows after channel 0's first label 3, so it starts at 4. With 8
  // windows, 1 then 0 is 7 windows on (14), and the next 0 is a whole turn of 8 more (30).
  const std::vector<AxisCase> cases = {
      {"wrap of the counter", {{62, 63, 0, 1}}, 64, {{0, 2, 4, 6}}},
      {"repeated label counts as a wrap", {{4, 4}}, 64, {{0, 128}}},
      {"later first label starts later", {{3, 4}, {5}}, 64, {{0, 2}, {4}}},
      {"wraps add up", {{1, 0, 0}}, 8, {{0, 14, 30}}},
  };
  for (const AxisCase& c : cases) {
    WordWriter w;
    for (std::size_t ch = 0; ch < c.labels.size(); ++ch)
      for (const std::uint16_t label : c.labels[ch]) package(w, static_cast<std::uint16_t>(ch), label, {9, 9});
    const auto event = parse_into(w.view(), small(c.labels.size(), c.windows));
    ASSERT_TRUE(event.ok()) << c.name << ": " << display(event.error());
    for (std::size_t ch = 0; ch < c.labels.size(); ++ch) {
      Times expected;
      for (const std::uint16_t start : c.window_starts[ch])
        expected.insert(expected.end(), {start, uint16_t(start + 1)});
      EXPECT_EQ(event->time()[ch], expected) << c.name << " channel " << ch;
    }
  }
}

struct FailureCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  Params params;
  ParsingError error;
};

std::vector<std::uint8_t> one_package(std::uint16_t channel, std::uint16_t label = 0) {
  WordWriter w;
  // One package holding the samples 1 and 2; because they are nonzero, it is not an empty slot.
  return package(w, channel, label, {1, 2}).bytes();
}

std::vector<std::uint8_t> labels_of_channel_0(const Labels& labels) {
  WordWriter w;
  for (const std::uint16_t label : labels) package(w, 0, label, {1, 2});
  return w.bytes();
}

TEST(Vembrelv1Parse, MalformedEventsAndSettingsFail) {
  // A 3-byte event cannot be whole words, and a lone stop word leaves no complete package. A
  // package_len of 7 cannot hold the 4 + 4 + 1 + 1 words of a 4-sample package. Labels 5 then 3
  // need a wrap that 0 windows cannot give. A count of 2^40 channels or windows is refused as a
  // setting.
  const std::vector<FailureCase> cases = {
      {"odd byte count", {0x00, 0x00, 0x00}, small(2), ParsingError::UnexpectedLength},
      {"no bytes", {}, small(2), ParsingError::MissingData},
      {"no complete package", {0xFA, 0x5A}, small(2), ParsingError::MissingData},
      {"only empty slots",
       [] {
         WordWriter w;
         return package(w, 0, 0, {0, 0}).bytes();
       }(),
       small(2), ParsingError::MissingData},
      {"channel beyond the event", one_package(2), small(2), ParsingError::InvalidChannel},
      {"package without room for its samples", one_package(0),
       make_params("vembrelv1_evalr2", 2, 64, 4, "{package_len: 7}"), ParsingError::InvalidParameters},
      {"package too short to test for an empty slot", one_package(0),
       make_params("vembrelv1_evalr2", 2, 64, 0, "{package_len: 5}"), ParsingError::InvalidParameters},
      {"timing shift of 32", one_package(0), small(2, 64, "{package_len: 8, timing_shift: 32}"),
       ParsingError::InvalidParameters},
      {"more channels than any board", one_package(0), small(std::uint64_t{1} << 40), ParsingError::InvalidParameters},
      {"labels fall below the first window", labels_of_channel_0({5, 3}), small(1, 0), ParsingError::InvalidWindow},
      {"window count beyond the axis type", labels_of_channel_0({5, 3}), small(1, std::uint64_t{1} << 40),
       ParsingError::InvalidParameters},
  };
  for (const FailureCase& c : cases) {
    const auto event = parse_into(c.bytes, c.params);
    ASSERT_FALSE(event.ok()) << c.name;
    EXPECT_EQ(event.error(), c.error) << c.name;
  }
}

TEST(Vembrelv1StopWord, IsReadFromHexadecimalTextOnly) {
  struct Case {
    std::string others;
    int word;  // -1: InvalidParameters
  };
  // Only YAML text is read, as hexadecimal in either case and with any number of leading zeros,
  // keeping its low 16 bits. Plain YAML numbers (64090, 1e5, 0x1234) are refused, as are a missing
  // key, an empty or non-hex text, a value past 64 bits and a sequence.
  const std::vector<Case> cases = {
      {"{stop_word: fa5a}", 0xFA5A},
      {"{stop_word: ABCD}", 0xABCD},
      {"{stop_word: '1234'}", 0x1234},  // quoted: a text
      {"{stop_word: 1fa5a}", 0xFA5A},   // low 16 bits
      {"{stop_word: 00000000000000000beef}", 0xBEEF},
      {"{}", -1},
      {"{stop_word: 64090}", -1},  // a YAML number, not a text
      {"{stop_word: 1e5}", -1},    // a YAML number too
      {"{stop_word: 0x1234}", -1},
      {"{stop_word: ''}", -1},
      {"{stop_word: fa5g}", -1},
      {"{stop_word: 10000000000000000}", -1},  // beyond 64 bits
      {"{stop_word: [1, 2]}", -1},
  };
  for (const Case& c : cases) {
    const auto word = stop_word(small(1, 64, c.others));
    if (c.word < 0) {
      ASSERT_FALSE(word.ok()) << c.others;
      EXPECT_EQ(word.error(), ParsingError::InvalidParameters) << c.others;
    } else {
      ASSERT_TRUE(word.ok()) << c.others;
      EXPECT_EQ(*word, c.word) << c.others;
    }
  }
}

TEST(Vembrelv1StopWord, AnUnreadableStopWordFallsBackToTheDefault) {
  WordWriter w;
  package(w, 0, 1, {1, 2});
  // 64090 is the decimal value of 0xFA5A, so the package ends with the default stop word whatever
  // the setting says. What this checks is that the refused stop_word does not fail the parse.
  const auto event = parse_into(w.view(), small(1, 64, "{package_len: 8, stop_word: 64090}"));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->window_labels()[0], (Labels{1}));
}

}  // namespace vembrelv1_test
}  // namespace velloc::parsing::vembrelv1
