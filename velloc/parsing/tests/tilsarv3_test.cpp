/*
 * Checks the tilsarv3 parser on big-endian events of three header words, blocks of a header word
 * and shifted samples, and one trailing word. It also checks that plessorv2 gives the same result
 * as tilsarv3. event_of lays out the words and header and sample pack the fields at the bit
 * positions of the default layout. The tests cover length checks, the trigger time and previous
 * final window read from the first three bytes, and how blocks are given to channels. They also
 * cover settings the parser must reject.
 */
#include "velloc/parsing/tilsarv3.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/plessorv2.hpp"
#include "velloc/parsing/tests/event_bytes.hpp"

namespace velloc::parsing::tilsarv3 {
namespace tilsarv3_test {

using testing::make_params;
using testing::WordWriter;
using Floats = std::vector<float>;
using Words = std::vector<std::uint16_t>;

// Default word layout: channel in bits 9-10, label in bits 1-8, samples in 1-12.
std::uint16_t header(unsigned channel, unsigned label) { return static_cast<std::uint16_t>(channel << 9 | label << 1); }
// With the parser reading bits 1-12, sample(v) decodes back to v for v below 4096; 0x1FFF decodes
// to 4095.
std::uint16_t sample(unsigned value) { return static_cast<std::uint16_t>(value << 1); }

struct Block {
  unsigned channel;
  unsigned label;
  std::vector<unsigned> samples;
};

// Three header words (01 02 FF ...), the blocks, one trailing word.
WordWriter event_of(const std::vector<Block>& blocks) {
  // The header words 0x0102 0xFF00 give the bytes 01 02 FF, which the trigger-time test reads as
  // 65536 + 32.
  WordWriter w;
  w.words({0x0102, 0xFF00, 0x0000});
  for (const auto& b : blocks) {
    w.word(header(b.channel, b.label));
    for (auto s : b.samples) w.word(sample(s));
  }
  w.word(0xFFFF);
  return w;
}

TEST(Tilsarv3, LengthChecks) {
  struct Case {
    std::size_t bytes;
    std::optional<ParsingError> expected;
  };
  // With 4 samples a block is 5 words (10 bytes), and the frame of three header words and one
  // trailing word is 8 bytes. So 8 bytes (no blocks) and 28 bytes (two blocks) pass, while 26 and
  // 30 leave part of a block and 27 is odd.
  const std::vector<Case> cases = {
      {0, ParsingError::MissingData},       {27, ParsingError::UnexpectedLength},
      {26, ParsingError::UnexpectedLength}, {28, std::nullopt},
      {30, ParsingError::UnexpectedLength}, {8, std::nullopt},
      {4, ParsingError::UnexpectedLength},
  };
  const Params params = make_params("tilsarv3", 4, 8, 4);
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes, 0);
    const auto parsed = parse_into(bytes, params);
    EXPECT_EQ(parsed.ok(), !c.expected) << c.bytes;
    if (c.expected && !parsed.ok()) {
      EXPECT_EQ(parsed.error(), *c.expected) << c.bytes;
    }
  }
}

TEST(Tilsarv3, HeadersAndFieldsDecode) {
  WordWriter w;
  // Header 0x0A0A gives channel (0x0A0A >> 9) & 3 = 1 and label (0x0A0A >> 1) & 0xFF = 5. Samples
  // 0x1FFF, 0xE002 and 0x0004 give 4095, 1 and 2, because bits above 12 are dropped.
  w.words({0x0102, 0xFF00, 0x0000, 0x0A0A, 0x1FFF, 0xE002, 0x0000, 0x0004, 0x0000});
  const auto parsed = parse_into(w.view(), make_params("tilsarv3", 2, 8, 4));
  ASSERT_TRUE(parsed.ok());
  // 1 * 65536 + 2 * 16 + 0xFF modulo 255 (which is 0) = 65568.
  EXPECT_EQ(parsed->trigger_time_ns, 65536u + 32u);
  EXPECT_EQ(parsed->prev_final_window, 255);
  EXPECT_EQ(parsed->event_id, 0);
  EXPECT_EQ(parsed->data()[1], (Floats{4095, 1, 0, 2}));
  EXPECT_EQ(parsed->window_labels()[1], (Words{5}));
  EXPECT_TRUE(parsed->data()[0].empty());
}

TEST(Tilsarv3, TriggerTimeFromTheFirstThreeBytes) {
  struct Case {
    std::uint8_t b0, b1, b2;
    std::uint32_t trigger;
  };
  // The middle byte counts 16 and the third is taken modulo 255, as boards
  // and stored files have it.
  const std::vector<Case> cases = {{1, 2, 0xFF, 65568}, {0, 1, 254, 16 + 254}, {0, 0, 1, 1}};
  for (const auto& c : cases) {
    Tilsarv3Event event;
    const std::vector<std::uint8_t> bytes = {c.b0, c.b1, c.b2};
    // parse_event_headers works on the raw bytes alone and needs only three of them.
    ASSERT_TRUE(parse_event_headers(event, bytes).ok());
    EXPECT_EQ(event.trigger_time_ns, c.trigger);
    EXPECT_EQ(event.prev_final_window, c.b2);
  }
  Tilsarv3Event event;
  EXPECT_EQ(parse_event_headers(event, std::vector<std::uint8_t>{1, 2}).error(), ParsingError::UnexpectedLength);
  // Without header words a one-word event passes the length check but has no
  // three bytes to read the trigger time from.
  const Params headless = make_params("tilsarv3", 2, 8, 4, "{n_event_headers: 0}");
  EXPECT_EQ(parse_into(std::vector<std::uint8_t>{1, 2}, headless).error(), ParsingError::UnexpectedLength);
}

TEST(Tilsarv3, BlocksGoToPresentChannelsByPosition) {
  // Headers name 2, 0, 2, 0: channels 0 and 2 are present, and blocks take
  // them in turn whatever each header says.
  const auto w = event_of({{2, 6, {1, 1, 1, 1}}, {0, 6, {2, 2, 2, 2}}, {2, 7, {3, 3, 3, 3}}, {0, 7, {4, 4, 4, 4}}});
  const auto parsed = parse_into(w.view(), make_params("tilsarv3", 4, 8, 4));
  ASSERT_TRUE(parsed.ok());
  // Blocks 1 and 3 both name channel 2, yet they fill channel 0, the first channel present, and
  // they bring their labels 6 and 7 with them.
  EXPECT_EQ(parsed->data()[0], (Floats{1, 1, 1, 1, 3, 3, 3, 3}));
  EXPECT_EQ(parsed->data()[2], (Floats{2, 2, 2, 2, 4, 4, 4, 4}));
  EXPECT_EQ(parsed->window_labels()[0], (Words{6, 7}));
  EXPECT_EQ(parsed->time()[0], (Words{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(parsed->data()[1].empty());
  // Channel 3 is named by no header, so it has no time entries.
  EXPECT_TRUE(parsed->time()[3].empty());
}

TEST(Tilsarv3, WindowsOfAChannelStayInOrderAndWrap) {
  const auto w = event_of({{1, 7, {1, 2, 3, 4}}, {1, 0, {5, 6, 7, 8}}});
  const auto parsed = parse_into(w.view(), make_params("tilsarv3", 2, 8, 4));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->data()[1], (Floats{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(parsed->window_labels()[1], (Words{7, 0}));
  // Time keeps counting on after the label wraps from 7 to 0.
  EXPECT_EQ(parsed->time()[1], (Words{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Tilsarv3, ChannelBeyondParamsFails) {
  const auto w = event_of({{3, 0, {1, 1, 1, 1}}});
  // The header names channel 3 while the metadata allows only channels 0 and 1.
  EXPECT_EQ(parse_into(w.view(), make_params("tilsarv3", 2, 8, 4)).error(), ParsingError::InvalidChannel);
}

TEST(Tilsarv3, SecondWindowHeaderIsTakenAsASample) {
  const Params params = make_params("tilsarv3", 2, 8, 4, "{n_window_headers: 2}");
  // The quick check assumes blocks of 5 words, the parse uses blocks of 6.
  EXPECT_EQ(parse_into(WordWriter().repeat(0, 16).view(), params).error(), ParsingError::UnexpectedLength);
  EXPECT_EQ(parse_into(WordWriter().repeat(0, 14).view(), params).error(), ParsingError::UnexpectedLength);
  // 34 words satisfy both: five blocks of six words.
  WordWriter w;
  w.words({0, 0, 0});
  for (unsigned b = 0; b < 5; ++b) w.words({header(0, b), sample(9), sample(1), sample(2), sample(3), sample(4)});
  w.word(0);
  ASSERT_EQ(w.word_count(), 34u);
  const auto parsed = parse_into(w.view(), params);
  ASSERT_TRUE(parsed.ok());
  // Each block gives five data values, the second header word sample(9) and then the four samples.
  // Time counts only the four samples per block, so 5 blocks give 25 data values but 20 time
  // entries.
  EXPECT_EQ(parsed->data()[0].size(), 25u);
  EXPECT_EQ((Floats(parsed->data()[0].begin(), parsed->data()[0].begin() + 5)), (Floats{9, 1, 2, 3, 4}));
  EXPECT_EQ(parsed->time()[0].size(), 20u);
}

TEST(Tilsarv3, SettingsItCannotUse) {
  const auto w = event_of({{0, 0, {1, 1, 1, 1}}});
  struct Case {
    const char* others;
    ParsingError expected;
  };
  const std::vector<Case> cases = {
      {"{chan_shift: 16}", ParsingError::InvalidParameters},
      {"{n_last_bits: 40}", ParsingError::InvalidParameters},
      {"{n_footers: 0}", ParsingError::InvalidParameters},
      {"{n_footers: 100}", ParsingError::UnexpectedLength},
      {"{n_event_headers: 18446744073709551615}", ParsingError::InvalidParameters},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_into(w.view(), make_params("tilsarv3", 2, 8, 4, c.others)).error(), c.expected) << c.others;
  EXPECT_EQ(parse_into(w.view(), make_params("tilsarv3", 2, 8, UINT64_MAX)).error(), ParsingError::InvalidParameters);
  // Sample or channel counts this large are rejected as parameters before any block is read.
  EXPECT_EQ(parse_into(w.view(), make_params("tilsarv3", std::uint64_t{1} << 40, 8, 4)).error(),
            ParsingError::InvalidParameters);
}

TEST(Plessorv2, ParsesAsTilsarv3) {
  const auto w = event_of({{0, 3, {1, 2, 3, 4}}, {1, 3, {5, 6, 7, 8}}});
  const auto tilsar = parse_into(w.view(), make_params("tilsarv3", 2, 8, 4));
  const auto plessor = plessorv2::parse_into(w.view(), make_params("plessorv2", 2, 8, 4));
  ASSERT_TRUE(tilsar.ok());
  ASSERT_TRUE(plessor.ok());
  EXPECT_EQ(plessor->data(), tilsar->data());
  EXPECT_EQ(plessor->window_labels(), tilsar->window_labels());
  EXPECT_EQ(plessor->time(), tilsar->time());
  // plessorv2 returns a wrapper whose inner() is the tilsarv3 event, so the header fields are
  // compared through it.
  EXPECT_EQ(plessor->inner().trigger_time_ns, tilsar->trigger_time_ns);
  EXPECT_EQ(plessorv2::parse_into(Bytes{}, make_params("plessorv2", 2, 8, 4)).error(), ParsingError::MissingData);
}

}  // namespace tilsarv3_test
}  // namespace velloc::parsing::tilsarv3
