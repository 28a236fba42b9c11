/*
 * Unit tests for the shared parsing helpers. They cover the time axis built from window labels,
 * the YAML parameter lookups, and the cached Settings walk that must agree with those lookups.
 * They also cover big- and little-endian word readers, masked fields, separator splitting over
 * word lists and over big-endian byte views, the event-channel index check, and the per-channel
 * list setup. Each case fixes an observable result with worked inputs. Params come from
 * make_params with a board name, the channel, window and sample counts, and optionally the YAML
 * text of further settings.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "velloc/parsing/byte_order.hpp"
#include "velloc/parsing/channels.hpp"
#include "velloc/parsing/field_mask.hpp"
#include "velloc/parsing/params_lookup.hpp"
#include "velloc/parsing/tests/event_bytes.hpp"
#include "velloc/parsing/time_axis.hpp"
#include "velloc/parsing/word_ranges.hpp"

namespace velloc::parsing::util {
namespace util_test {

using testing::make_params;
using Words = std::vector<std::uint16_t>;

// Returns count consecutive words starting at from; for example, iota_words(8, 4) is {8, 9, 10,
// 11}, the expected times of one 4-sample window whose base is 8.
Words iota_words(std::uint16_t from, std::uint16_t count) {
  Words w(count);
  std::iota(w.begin(), w.end(), from);
  return w;
}
// Takes the first list by value so it can append to its own copy and return it, leaving the
// caller's list unchanged.
Words concat(Words a, const Words& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SetTimeAxis, OffsetsFollowTheCircularWindowBuffer) {
  struct Case {
    const char* name;
    Words labels;
    Words expected;
  };
  // Traced with 8 windows of 4 samples. For labels {6, 7, 0, 1} the start is 6, so the offsets are
  // 0, 1, 8 - 6 = 2 and 8 - 5 = 3, giving bases 0, 4, 8, 12 and the unbroken axis 0-15. A repeated
  // label repeats its window's times. Label 9 lies 8 windows past 1, so its window starts at 32
  // even though 9 is not below the window count.
  const std::vector<Case> cases = {
      {"wraps past the end", {6, 7, 0, 1}, iota_words(0, 16)},
      {"same window twice", {2, 2}, concat(iota_words(0, 4), iota_words(0, 4))},
      {"gap", {3, 5}, concat(iota_words(0, 4), iota_words(8, 4))},
      {"label at or above windows", {1, 9}, concat(iota_words(0, 4), iota_words(32, 4))},
  };
  const Params params = make_params("x", 1, 8, 4);
  for (const auto& c : cases) {
    ChannelTimes time(1);
    const ChannelLabels labels = {c.labels};
    ASSERT_TRUE(set_time_axis(time, labels, params).ok()) << c.name;
    EXPECT_EQ(time[0], c.expected) << c.name;
  }
}

TEST(SetTimeAxis, ChannelListsAgainstParams) {
  // Channel 1 has no labels: its missing time list is never consulted.
  ChannelTimes time(1);
  // Two channels are declared but only one time list exists. This still succeeds because
  // set_time_axis skips a channel with no labels before it checks that channel's time list.
  ASSERT_TRUE(set_time_axis(time, ChannelLabels{{0}, {}}, make_params("x", 2, 8, 2)).ok());
  EXPECT_EQ(time[0], (Words{0, 1}));

  ChannelTimes short_time(4);
  // Four channels are declared with only two label lists, so channel 2 has no label list at all,
  // which is MissingData whatever the time lists hold.
  EXPECT_EQ(set_time_axis(short_time, ChannelLabels{{0}, {0}}, make_params("x", 4, 8, 2)).error(),
            ParsingError::MissingData);

  ChannelTimes extra(4);
  // Only the first two lists are filled, because the loop runs over the declared channel count and
  // never reads the label lists of channels 2 and 3.
  ASSERT_TRUE(set_time_axis(extra, ChannelLabels{{0}, {1}, {2}, {3}}, make_params("x", 2, 8, 2)).ok());
  EXPECT_EQ(extra[1], (Words{0, 1}));
  EXPECT_TRUE(extra[2].empty());
  EXPECT_TRUE(extra[3].empty());

  ChannelTimes no_list(1);
  // Here channel 1 has labels but no time list to write into, so the second MissingData check is
  // the one that fails.
  EXPECT_EQ(set_time_axis(no_list, ChannelLabels{{0}, {0}}, make_params("x", 2, 8, 2)).error(),
            ParsingError::MissingData);
}

TEST(SetTimeAxis, ValuesBeyondTheSixteenBitAxisFail) {
  struct Case {
    const char* name;
    std::uint64_t windows, samples;
    Words labels;
    ParsingError expected;
  };
  // Traces: 600 windows of 128 samples would start at 76800, past 65536, and since both labels are
  // below 1024 the settings are blamed. 70000 samples exceed the axis before any label is read.
  // From start 10, label 1 is 9 windows back but only 8 exist. Label 200 at 1024 samples
  // overflows, and since 200 is not below 8 windows the label is blamed.
  const std::vector<Case> cases = {
      {"windows x samples too large", 1024, 128, {0, 600}, ParsingError::InvalidParameters},
      {"samples wider than the axis", 1, 70000, {0}, ParsingError::InvalidParameters},
      {"label unreachable below the start", 8, 4, {10, 1}, ParsingError::InvalidWindow},
      {"far label outside the buffer", 8, 1024, {0, 200}, ParsingError::InvalidWindow},
  };
  for (const auto& c : cases) {
    ChannelTimes time(1);
    const auto status = set_time_axis(time, ChannelLabels{c.labels}, make_params("x", 1, c.windows, c.samples));
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error(), c.expected) << c.name;
  }
  // The largest axis that fits: the last value is 65535.
  ChannelTimes time(1);
  // Label 255 of 256-sample windows starts at 65280 and ends at 65535, which meets the limit
  // exactly, since only base + samples above 65536 is refused.
  ASSERT_TRUE(set_time_axis(time, ChannelLabels{{0, 255}}, make_params("x", 1, 256, 256)).ok());
  EXPECT_EQ(time[0].back(), 0xFFFF);
}

TEST(FetchParams, OnlyNonNegativeIntegersCount) {
  struct Case {
    const char* yaml;
    std::uint16_t expected;
  };
  // Read from these cases: a non-negative integer, written in hex, octal or with a plus sign,
  // keeps its low 16 bits (70000 gives 70000 - 65536 = 4464). Negatives, floats, quoted or tagged
  // text, booleans, nulls, collections, a key differing in case, a missing key and a number past
  // 64 bits all yield the default 7. A tag on the key itself does not hide the key.
  const std::vector<Case> cases = {
      {"{k: 0x1FFFF}", 0xFFFF},
      {"{k: 131071}", 0xFFFF},
      {"{k: 65536}", 0},
      {"{k: 70000}", 4464},
      {"{k: 12}", 12},
      {"{k: 0o17}", 15},
      {"{k: -1}", 7},
      {"{k: 2.5}", 7},
      {"{k: '12'}", 7},
      {"{k: \"12\"}", 7},
      {"{k: true}", 7},
      {"{k: [1]}", 7},
      {"{k: {a: 1}}", 7},
      {"{K: 12}", 7},
      {"{}", 7},
      {"{k: 18446744073709551616}", 7},
      {"{k: ~}", 7},
      {"{k: !!str 12}", 7},
      {"{k: !!float 5}", 7},
      {"{k: -0}", 0},
      {"{k: +12}", 12},
      {"{!!str k: 12}", 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetch_params_u16(make_params("x", 1, 1, 1, c.yaml), "k", 7), c.expected) << c.yaml;
  // The size lookup keeps values past 16 and 32 bits, and the largest 64-bit value equals SIZE_MAX
  // only where size_t is 64 bits wide.
  EXPECT_EQ(fetch_params_usize(make_params("x", 1, 1, 1, "{k: 1099511627776}"), "k", 7), 1099511627776u);
  EXPECT_EQ(fetch_params_usize(make_params("x", 1, 1, 1, "{k: 18446744073709551615}"), "k", 7), SIZE_MAX);
}

// One walk over the mapping must answer every key as a lookup of its own does,
// also for mappings longer than the walk keeps and for keys that are not text.
TEST(Settings, AnswerAsTheLookupOfOneKey) {
  // Forty keys k0-k39 with values 100-139, then one key written first quoted and then plain, so
  // the walk must go past the fortieth entry to reach it.
  std::string long_map = "{";
  for (int k = 0; k < 40; ++k) long_map += "k" + std::to_string(k) + ": " + std::to_string(100 + k) + ", ";
  long_map += "'late': 7, late: 8}";
  const std::vector<std::string> mappings = {
      "{}",
      "{a: 1, b: '2', c: -3, d: 0x10}",
      "{a: 1, a: 2}",
      "{!!int a: 5, a: 6}",
      "{1: 2, true: 3, [x]: 4, {y: 1}: 5, a: 9}",
      "{!!str a: 11, 'b': 12}",
      long_map,
      "[a, b]",
      "~",
  };
  // Keys include some that the mappings spell only as a number or a boolean, one that is never
  // present, and keys from both ends of the long mapping.
  const std::vector<std::string> keys = {"a", "b", "c", "d", "1", "true", "k0", "k23", "k24", "k39", "late", "zz"};
  for (const std::string& yaml : mappings) {
    const Params params = make_params("x", 1, 1, 1, yaml);
    const Settings settings(params);
    for (const std::string& key : keys) {
      // Each cached accessor is compared with its uncached counterpart for every mapping and key,
      // including a sequence and a null document, where every lookup falls back.
      EXPECT_EQ(settings.u64(key), fetch_params_u64(params, key)) << yaml << " " << key;
      EXPECT_EQ(settings.u16(key, 7), fetch_params_u16(params, key, 7)) << yaml << " " << key;
      EXPECT_EQ(settings.usize(key, 7), fetch_params_usize(params, key, 7)) << yaml << " " << key;
    }
  }
  // The table above must reach past the kept entries and find the later ones.
  const Params params = make_params("x", 1, 1, 1, long_map);
  EXPECT_EQ(Settings(params).u64("k39"), 139u);
  // The quoted first spelling of late answers with 7, so among duplicate keys the earliest entry
  // wins.
  EXPECT_EQ(Settings(params).u64("late"), 7u);
}

TEST(WordReaders, PairBytesInOrder) {
  const std::vector<std::uint8_t> three = {0x12, 0x34, 0x56};
  // Words come from byte pairs; the odd trailing byte 0x56 forms no word in either byte order.
  EXPECT_EQ(read_be_words(three), (Words{0x1234}));
  EXPECT_EQ(read_le_words(three), (Words{0x3412}));
  EXPECT_EQ(read_be_words(Bytes{}), Words{});
}

TEST(Fields, RefuseShiftsThatEmptyTheWord) {
  // A shift of 16 would move every bit of a 16-bit word out, so it is refused whatever the mask.
  EXPECT_EQ(make_field(0xFFFF, 16).error(), ParsingError::InvalidParameters);
  const auto field = make_field(0x0600, 9);
  ASSERT_TRUE(field.ok());
  // 0x0A0A masked by 0x0600 leaves 0x0200, and shifting that right by 9 gives 1, so the mask is
  // applied before the shift.
  EXPECT_EQ((*field)(0x0A0A), 1);
}

TEST(SplitOn, SeparatorsBelongToNoRun) {
  struct Case {
    Words words;
    std::vector<Words> pieces;
  };
  // In every case n separators give n + 1 runs. An empty input is one empty run, and a separator
  // at either end or next to another yields an empty run there.
  const std::vector<Case> cases = {
      {{}, {{}}},
      {{1, 2}, {{1, 2}}},
      {{1, 9, 2}, {{1}, {2}}},
      {{9, 1, 9, 9, 2, 9}, {{}, {1}, {}, {2}, {}}},
  };
  for (const auto& c : cases) {
    std::vector<Words> got;
    for (auto piece : split_on(c.words, 9)) got.emplace_back(piece.begin(), piece.end());
    EXPECT_EQ(got, c.pieces);
  }
}

// The search tests whole blocks of words at once: separators on either side of a
// block's edge, at the ends and in a row must still cut the same runs.
TEST(SplitOn, LongSequencesCutWhereEverySeparatorIs) {
  // Separator positions sit at both ends of the 200 words, around indexes 31-33 and 63-64, and in
  // adjacent groups.
  const std::vector<std::vector<std::size_t>> separator_sets = {
      {}, {0}, {199}, {31}, {32}, {33}, {63, 64}, {1, 2, 3}, {30, 31, 32, 33, 95, 96, 150, 198, 199}};
  for (const auto& at : separator_sets) {
    Words words(200);
    // Filler words run from 0x0100 to 0x01C7, so none can equal the separator 0xFA5A.
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::uint16_t>(0x0100 + i);
    for (const std::size_t i : at) words[i] = 0xFA5A;
    // The runs, cut word by word.
    std::vector<Words> expected(1);
    // The expected runs follow the plain rule: each separator closes the current run and opens a
    // new, empty one.
    for (const std::uint16_t w : words) {
      if (w == 0xFA5A)
        expected.emplace_back();
      else
        expected.back().push_back(w);
    }
    std::vector<Words> got;
    for (auto piece : split_on(words, 0xFA5A)) got.emplace_back(piece.begin(), piece.end());
    EXPECT_EQ(got, expected) << at.size() << " separators";

    testing::WordWriter be;
    for (const std::uint16_t w : words) be.word(w);
    std::vector<Words> got_be;
    // split_be_on reads the same words from big-endian bytes and reports each run as a word index
    // range, which is mapped back onto the word list for comparison.
    for (const WordRun run : split_be_on(be.view(), words.size(), 0xFA5A))
      got_be.emplace_back(words.begin() + run.begin, words.begin() + run.end);
    EXPECT_EQ(got_be, expected) << at.size() << " separators";
    // any_be_word over the whole range must find a separator exactly when at least one was placed.
    EXPECT_EQ(any_be_word(be.view(), 0, words.size(), 0xFA5A), !at.empty());
  }
}

TEST(ChipChannel, ChecksOnlyTheEventChannel) {
  // From these cases, the result is first * second + third. The third argument 5 passes although
  // it is not below 4, because only the sum is compared with the last argument. 2 * 4 = 8 is not
  // below 8, and SIZE_MAX * 2 overflows, so both give InvalidChannel.
  EXPECT_EQ(*chip_channel(1, 4, 3, 8), 7u);
  EXPECT_EQ(*chip_channel(0, 4, 5, 8), 5u);
  EXPECT_EQ(chip_channel(2, 4, 0, 8).error(), ParsingError::InvalidChannel);
  EXPECT_EQ(chip_channel(SIZE_MAX, 2, 0, 8).error(), ParsingError::InvalidChannel);
}

TEST(InitLists, RefusesChannelCountsNoEventCanHold) {
  EventLists event;
  const std::vector<std::uint8_t> bytes(10);
  // Ten zero bytes are enough here; init_lists sizes both the sample and the time lists to the
  // channel count.
  ASSERT_TRUE(init_lists(event, 3, bytes).ok());
  EXPECT_EQ(event.samples.size(), 3u);
  EXPECT_EQ(event.times.size(), 3u);
  EXPECT_TRUE(init_lists(event, kChannelLimit, bytes).ok());
  // kChannelLimit channels are accepted, while 2^40 is refused as InvalidParameters.
  EXPECT_EQ(init_lists(event, std::uint64_t{1} << 40, bytes).error(), ParsingError::InvalidParameters);
}

}  // namespace util_test
}  // namespace velloc::parsing::util
