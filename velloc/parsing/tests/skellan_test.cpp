/*
 * Checks the skellan parser against events built from little-endian chip packs: each pack is a
 * chip byte, one block per channel of the chip and three footer bytes, and the event ends in a
 * two-byte footer. Tests build packs with put_pack and close the event with with_footer. They
 * parse under metadata from params, then compare the per-channel data, window labels and time
 * tables and the chip list with values worked out by hand. The length and error tests also check
 * that fast_validate and parse_into report the same error.
 */
#include "velloc/parsing/skellan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velloc/parsing/tests/sample_events.hpp"

namespace velloc::parsing::skellan {
namespace skellan_test {

using sample_events::ByteVec;
using sample_events::put_le;

// Fixes the model to "skellan", so each case gives only the geometry and the extra YAML settings.
Params params(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples, const std::string& others = "{}") {
  return sample_events::make_params("skellan", channels, windows, samples, others);
}

// One chip pack with W = 4, S = 2: the chip byte, one block per header, three
// footer bytes.
void put_pack(ByteVec& bytes, std::uint8_t chip_byte, const std::vector<std::uint16_t>& headers,
              std::uint16_t word = 0xFFFF) {
  // Each block is a header word, eight sample words and a footer word, so a pack of n blocks takes
  // 1 + 20n + 3 bytes.
  bytes.push_back(chip_byte);
  for (std::uint16_t header : headers) sample_events::put_le_uniform_block(bytes, header, 8, word);
  bytes.insert(bytes.end(), {0x77, 0x77, 0x77});
}

// Appends the two-byte event footer; its content is not checked, as the footer-alone test passes
// with 0xAB 0xCD.
ByteVec with_footer(ByteVec bytes) {
  bytes.insert(bytes.end(), {0x00, 0x00});
  return bytes;
}

TEST(SkellanLength, WholeChipPacksAndTheFooter) {
  // 16 channels per chip, stride 130 words: packs of 1 + 16 * 260 + 3 = 4164 bytes.
  const Params p = params(96, 4, 32);
  struct Case {
    std::size_t size;
    bool ok;
    ParsingError error;
  };
  // 24986 is six packs plus the footer and 4166 is one pack plus the footer; 2 is the footer
  // alone. 24988 and 4167 leave bytes that are not a whole pack.
  for (const Case& c :
       {Case{24986, true, {}}, Case{4166, true, {}}, Case{2, true, {}},
        Case{24988, false, ParsingError::UnexpectedLength}, Case{0, false, ParsingError::MissingData},
        Case{1, false, ParsingError::UnexpectedLength}, Case{4167, false, ParsingError::UnexpectedLength}}) {
    // All-zero bytes are enough here, because only the byte count decides each case.
    const ByteVec bytes(c.size, 0x00);
    const auto status = fast_validate(bytes, p);
    const auto event = parse_into(bytes, p);
    EXPECT_EQ(status.ok(), c.ok) << c.size;
    EXPECT_EQ(event.ok(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(status.error(), c.error) << c.size;
      EXPECT_EQ(event.error(), c.error) << c.size;
    }
  }
}

TEST(SkellanParse, FooterAloneGivesNinetySixEmptyChannels) {
  // Even with no pack read, the three per-channel tables hold kChannels entries and no chip is
  // recorded.
  const auto event = parse_into(ByteVec{0xAB, 0xCD}, params(96, 4, 32));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->data().size(), kChannels);
  EXPECT_EQ(event->window_labels().size(), kChannels);
  EXPECT_EQ(event->time().size(), kChannels);
  EXPECT_TRUE(event->chips.empty());
}

TEST(SkellanParse, ChipNumberAndChannelWithinChip) {
  // 0xC2: chip 2 (top bits dropped); header 0x0305: channel 2 * 16 + 3 = 35, first window 5.
  ByteVec bytes;
  std::vector<std::uint16_t> headers(16, 0x0000);
  headers[0] = 0x0305;
  // Samples of 0xFC00 read back as 1023, the complement 0x03FF, because the board sends samples
  // complemented.
  put_pack(bytes, 0xC2, headers, 0xFC00);
  const auto event = parse_into(with_footer(bytes), params(96, 8, 1));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->chips, std::vector<std::uint8_t>{2});
  // W = 8, S = 1: the same eight sample words per block.
  EXPECT_EQ(event->window_labels()[35], (std::vector<std::uint16_t>{5, 6, 7, 0, 1, 2, 3, 4}));
  EXPECT_EQ(event->data()[35], (std::vector<float>(8, 1023.0f)));
  EXPECT_EQ(event->time()[35], (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(event->data()[32].size(), 15u * 8);  // the other 15 blocks name channel 0 of chip 2
}

TEST(SkellanParse, ChipsListedInPackOrder) {
  // Two channels per chip ("num_chips" 48).
  ByteVec bytes;
  // With 96 channels and 48 chips there are two channels per chip. Chip 3 appears twice, so its
  // channels 6 and 7 each collect two packs of 8 samples, giving 16. Chip 1 gives channel 2 a
  // single pack.
  for (std::uint8_t chip : {3, 1, 3}) put_pack(bytes, chip, {0x0000, 0x0100});
  const auto event = parse_into(with_footer(bytes), params(96, 4, 2, "{num_chips: 48}"));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->chips, (std::vector<std::uint8_t>{3, 1, 3}));
  EXPECT_EQ(event->data()[6].size(), 16u);
  EXPECT_EQ(event->data()[7].size(), 16u);
  EXPECT_EQ(event->data()[2].size(), 8u);
  EXPECT_TRUE(event->data()[0].empty());
}

TEST(SkellanParse, ChannelsBelowNinetySixLeaveTheRestWithoutTime) {
  // "channels" 12 with two chips: 6 per chip; a header naming channel 9 of
  // chip 1 lands on channel 15, which has data but no time entries.
  ByteVec bytes;
  put_pack(bytes, 1, {0x0900, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000});
  const auto event = parse_into(with_footer(bytes), params(12, 4, 2, "{num_chips: 2}"));
  ASSERT_TRUE(event.ok()) << display(event.error());
  EXPECT_EQ(event->data()[15].size(), 8u);
  EXPECT_TRUE(event->time()[15].empty());
  // Channel 6 is channel 0 of chip 1. It collects the five blocks with header 0x0000 at 8 samples
  // each, giving 40 time entries.
  EXPECT_EQ(event->time()[6].size(), 40u);
}

TEST(SkellanErrors, BadChannelsAndSettings) {
  ByteVec chip6;
  put_pack(chip6, 6, std::vector<std::uint16_t>(16, 0x0000));
  ByteVec chip0;
  put_pack(chip0, 0, std::vector<std::uint16_t>(16, 0x0000));
  struct Case {
    const char* name;
    ByteVec bytes;
    std::uint64_t channels;
    std::string others;
    ParsingError error;
  };
  // With the defaults, 96 channels at 16 per chip give chips 0 to 5, so chip 6 is rejected.
  // Metadata asking for 97 channels reads past the event. A pack size that overflows, or a pack
  // with neither headers nor footers, makes the settings unusable.
  const std::vector<Case> cases{
      {"chip 6 with the defaults", with_footer(chip6), 96, "{}", ParsingError::InvalidChannel},
      {"more channels than the event has", with_footer(chip0), 97, "{}", ParsingError::MissingData},
      {"zero chips", with_footer(chip0), 96, "{num_chips: 0}", ParsingError::InvalidParameters},
      {"channel shift of 16", with_footer(chip0), 96, "{chan_shift: 16}", ParsingError::InvalidParameters},
      {"footer longer than the event", with_footer(chip0), 96, "{n_event_footers: 100000}",
       ParsingError::UnexpectedLength},
      {"overflowing pack size", with_footer(chip0), 96, "{n_chip_footers: 18446744073709551615}",
       ParsingError::InvalidParameters},
      {"empty chip packs", ByteVec{0, 0}, 0, "{n_chip_headers: 0, n_chip_footers: 0}", ParsingError::InvalidParameters},
  };
  for (const Case& c : cases) {
    const auto event = parse_into(c.bytes, params(c.channels, 4, 2, c.others));
    ASSERT_FALSE(event.ok()) << c.name;
    EXPECT_EQ(event.error(), c.error) << c.name;
  }
}

TEST(SkellanErrors, ChannelBeyondSixteenBitsDoesNotWrapOntoARealChannel) {
  // 65536 channels per chip without windows: chip 1, block 0 would be channel
  // 65536, which 16-bit arithmetic would turn into channel 0.
  ByteVec bytes{0x01};
  // With zero windows a block has no samples, just a header word and a footer word, so each block
  // is 4 bytes.
  for (int b = 0; b < 65536; ++b) {
    put_le(bytes, 0x0000);
    put_le(bytes, 0x0000);
  }
  // Three chip footer bytes, then the two-byte event footer.
  bytes.insert(bytes.end(), {0, 0, 0, 0, 0});
  const auto event = parse_into(bytes, params(65536, 0, 2, "{num_chips: 1}"));
  ASSERT_FALSE(event.ok());
  EXPECT_EQ(event.error(), ParsingError::InvalidChannel);
}

}  // namespace skellan_test
}  // namespace velloc::parsing::skellan
