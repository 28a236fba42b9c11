/*
 * Tests of the dorvel parser on events built byte by byte: one leading byte, then blocks of a
 * little-endian header word that names the channel and the first window, the W x S sample words
 * and a closing word, then two trailing bytes. They check that only the exact length passes and
 * that blocks go to the channel their header names, which may repeat or skip channels. They also
 * check that samples are complemented and masked to 10 bits, that header and trailing bytes are
 * skipped, and which settings are refused with which error.
 */
#include "velloc/parsing/dorvel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velloc/parsing/tests/sample_events.hpp"

namespace velloc::parsing::dorvel {
namespace dorvel_test {

using sample_events::ByteVec;
using sample_events::put_le;

// Every test uses the "dorvel" model; others holds the board settings as a YAML mapping.
Params params(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples, const std::string& others = "{}") {
  return sample_events::make_params("dorvel", channels, windows, samples, others);
}

// An event of `headers.size()` blocks with W = 4, S = 2, every sample word `word`.
ByteVec event_of(const std::vector<std::uint16_t>& headers, std::uint16_t word = 0xFFFF) {
  // One leading byte, then per header a block of a header word, eight sample words and a closing
  // word, then two trailing bytes: 1 + 20n + 2 bytes.
  ByteVec bytes{0x11};
  for (std::uint16_t header : headers) sample_events::put_le_uniform_block(bytes, header, 8, word);
  bytes.insert(bytes.end(), {0x33, 0x44});
  return bytes;
}

TEST(DorvelLength, OnlyTheExactLengthPasses) {
  const Params p = params(16, 4, 32);  // stride 130 words: 1 + 16 * 260 + 2 bytes
  struct Case {
    std::size_t size;
    bool ok;
    ParsingError error;
  };
  // 4163 is odd, so this layout has no even-length rule. One byte fewer or one byte more is
  // refused by both calls with the same error.
  for (const Case& c : {Case{4163, true, {}}, Case{4162, false, ParsingError::UnexpectedLength},
                        Case{4164, false, ParsingError::UnexpectedLength}, Case{0, false, ParsingError::MissingData}}) {
    // Headers of channel 0 everywhere: only the length matters here.
    const ByteVec bytes(c.size, 0x00);
    const auto status = fast_validate(bytes, p);
    EXPECT_EQ(status.ok(), c.ok) << c.size;
    const auto event = parse_into(bytes, p);
    EXPECT_EQ(event.ok(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(status.error(), c.error) << c.size;
      EXPECT_EQ(event.error(), c.error) << c.size;
    }
  }
}

TEST(DorvelParse, BlocksLandOnTheChannelOfTheirHeader) {
  const sample_events::Sample sample = sample_events::dorvel({3, 8, 4});
  // Reverse the channel order: block b names channel 2 - b and starts at window 5.
  ByteVec bytes = sample.bytes;
  const std::size_t block_bytes = 2 * (8 * 4 + 2);
  for (std::size_t b = 0; b < 3; ++b) {
    // In the little-endian header word the low byte is the first window label and the high byte is
    // the channel.
    bytes[1 + b * block_bytes] = 0x05;
    bytes[2 + b * block_bytes] = static_cast<std::uint8_t>(2 - b);
  }
  const auto event = parse_into(bytes, sample.params());
  ASSERT_TRUE(event.ok()) << display(event.error());
  // Eight windows counted on from 5 wrap modulo 8.
  const std::vector<std::uint16_t> labels{5, 6, 7, 0, 1, 2, 3, 4};
  for (std::size_t c = 0; c < 3; ++c) {
    const std::size_t source = 2 - c;  // the block that named channel c
    ASSERT_EQ(event->data()[c].size(), 32u);
    EXPECT_EQ(event->data()[c][0], sample_events::sample_value(source, 0, 0) & 0x03FF);
    // Index 31 is the last of the 8 x 4 samples, window 7 sample 3.
    EXPECT_EQ(event->data()[c][31], sample_events::sample_value(source, 7, 3) & 0x03FF);
    EXPECT_EQ(event->window_labels()[c], labels);
    ASSERT_EQ(event->time()[c].size(), 32u);
    EXPECT_EQ(event->time()[c].front(), 0);
    EXPECT_EQ(event->time()[c].back(), 31);
  }
}

TEST(DorvelParse, SamplesAreComplementedThenMasked) {
  struct Case {
    std::uint16_t word;
    float value;
  };
  // The value is the word's complement masked to 10 bits: 0x0000 becomes 0xFFFF, masked to 1023,
  // and 0xFFFE becomes 0x0001, so 1.
  for (const Case& c : {Case{0xFC00, 1023.0f}, Case{0x0000, 1023.0f}, Case{0x03FF, 0.0f}, Case{0xFFFE, 1.0f}}) {
    const auto event = parse_into(event_of({0x0000}, c.word), params(1, 4, 2));
    ASSERT_TRUE(event.ok());
    EXPECT_EQ(event->data()[0][0], c.value) << std::hex << c.word;
  }
}

TEST(DorvelParse, RepeatedChannelAppendsAndUnnamedChannelStaysEmpty) {
  // Both blocks name channel 0: first windows 3 and 1.
  const auto event = parse_into(event_of({0x0003, 0x0001}), params(2, 4, 2));
  ASSERT_TRUE(event.ok()) << display(event.error());
  // The second block's labels follow the first block's (3,0,1,2 then 1,2,3,0), and its eight
  // samples are appended to channel 0's eight, giving 16.
  EXPECT_EQ(event->window_labels()[0], (std::vector<std::uint16_t>{3, 0, 1, 2, 1, 2, 3, 0}));
  EXPECT_EQ(event->data()[0].size(), 16u);
  EXPECT_EQ(event->time()[0].size(), 16u);
  EXPECT_TRUE(event->data()[1].empty());
  EXPECT_TRUE(event->window_labels()[1].empty());
  EXPECT_TRUE(event->time()[1].empty());
}

TEST(DorvelParse, HeaderAndFooterBytesAreNeverRead) {
  ByteVec bytes = event_of({0x0000});
  const auto plain = parse_into(bytes, params(1, 4, 2));
  // Only the leading byte and both trailing bytes change, so equal results show that they carry no
  // data.
  bytes.front() = 0xFF;
  bytes[bytes.size() - 1] = 0xFF;
  bytes[bytes.size() - 2] = 0xFF;
  const auto dirty = parse_into(bytes, params(1, 4, 2));
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(dirty.ok());
  EXPECT_EQ(plain->data(), dirty->data());
  EXPECT_EQ(plain->window_labels(), dirty->window_labels());
}

TEST(DorvelParse, FooterLongerThanABlockIsNotParsedAsOne) {
  // A footer of one whole block naming an absent channel: still only a footer.
  ByteVec bytes = event_of({0x0000});
  const ByteVec extra = event_of({0x0900});
  // One 20-byte block is appended after the two trailing bytes, making 22 trailing bytes in all,
  // which n_chip_footers: 22 covers.
  bytes.insert(bytes.end(), extra.begin() + 1, extra.end() - 2);
  const auto event = parse_into(bytes, params(1, 4, 2, "{n_chip_footers: 22}"));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->data()[0].size(), 8u);
}

TEST(DorvelParse, HeaderKeysMoveTheBlocks) {
  // Three header bytes; no block header word, so the channel word is also the first sample.
  ByteVec bytes{0x01, 0x02, 0x03};
  put_le(bytes, 0x0000);                              // channel 0, first window 0; sample 1023
  for (int k = 0; k < 7; ++k) put_le(bytes, 0xFFFF);  // samples 0
  put_le(bytes, 0x1234);                              // footer word
  bytes.insert(bytes.end(), {0x00, 0x00});
  // Each block is now eight sample words and a closing word, so the event is 3 + 18 + 2 bytes.
  const auto event = parse_into(bytes, params(1, 4, 2, "{n_chip_headers: 3, n_window_headers: 0}"));
  ASSERT_TRUE(event.ok()) << display(event.error());
  ASSERT_EQ(event->data()[0].size(), 8u);
  EXPECT_EQ(event->data()[0][0], 1023.0f);
  EXPECT_EQ(event->data()[0][7], 0.0f);
}

TEST(DorvelErrors, BadChannelsAndSettings) {
  struct Case {
    const char* name;
    ByteVec bytes;
    std::uint64_t channels, windows, samples;
    std::string others;
    ParsingError error;
  };
  // 0x0200 names channel 2, which equals the count of 2 and is refused. Sizes that overflow fail
  // as settings, while 2^20 channels fit in 64 bits and fail only against the event's few bytes.
  const std::vector<Case> cases{
      {"channel at the channel count", event_of({0x0200, 0x0000}), 2, 4, 2, "{}", ParsingError::InvalidChannel},
      {"channel shift of 16", event_of({0x0000}), 1, 4, 2, "{chan_shift: 16}", ParsingError::InvalidParameters},
      {"more windows than 16-bit labels", event_of({0x0000}), 1, 65536, 2, "{}", ParsingError::InvalidParameters},
      {"windows without samples", event_of({0x0000}), 1, 4, 0, "{}", ParsingError::InvalidParameters},
      {"empty block", event_of({0x0000}), 1, 0, 2, "{n_window_headers: 0, n_window_footers: 0}",
       ParsingError::InvalidParameters},
      {"overflowing window size", event_of({0x0000}), 1, 4, std::uint64_t{1} << 62, "{}",
       ParsingError::InvalidParameters},
      {"overflowing event size", event_of({0x0000}), std::uint64_t{1} << 62, 4, 2, "{}",
       ParsingError::InvalidParameters},
      {"huge footer", event_of({0x0000}), 1, 4, 2, "{n_chip_footers: 18446744073709551615}",
       ParsingError::InvalidParameters},
      {"many channels, few bytes", event_of({0x0000}), 1u << 20, 4, 2, "{}", ParsingError::UnexpectedLength},
  };
  for (const Case& c : cases) {
    const Params p = params(c.channels, c.windows, c.samples, c.others);
    const auto event = parse_into(c.bytes, p);
    ASSERT_FALSE(event.ok()) << c.name;
    EXPECT_EQ(event.error(), c.error) << c.name;
  }
}

TEST(DorvelParse, NoWindowsGivesEmptyChannels) {
  // Two channels with no windows: each block is just a header word and a closing word, so 0x0100
  // names channel 1 and the third word names channel 0. That makes 1 + 8 + 2 bytes.
  ByteVec bytes{0x00};
  put_le(bytes, 0x0100);
  put_le(bytes, 0x0000);
  put_le(bytes, 0x0000);
  put_le(bytes, 0x0000);
  bytes.insert(bytes.end(), {0x00, 0x00});
  const auto event = parse_into(bytes, params(2, 0, 64));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_TRUE(event->data()[0].empty());
  EXPECT_TRUE(event->window_labels()[1].empty());
}

}  // namespace dorvel_test
}  // namespace velloc::parsing::dorvel
