#include "velloc/calibration/pickle_hashing.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velloc/calibration/tests/gzip_support.hpp"

namespace velloc::calibration::pickle {
namespace pickle_hashing_test {

using namespace std::string_literals;

Document decoded(const std::string& data) {
  auto doc = decode(testing::bytes(data));
  EXPECT_TRUE(doc.ok()) << doc.error().detail;
  return std::move(doc).value();
}

// A tuple of `fan` references to the tuple of the level below, `levels` times
// over an empty tuple: fan ** levels leaves written out.
std::string tower(int fan, int levels) {
  std::string data = "\x80\x02)q\x00"s;
  for (int level = 0; level < levels; ++level) {
    data += "(";
    for (int i = 0; i < fan; ++i) data += "h"s + static_cast<char>(level);
    data += "tq"s + static_cast<char>(level + 1);
  }
  return data + ".";
}

TEST(PickleHashing, SizesCountSharedPartsAsCopies) {
  struct Case {
    std::string data;
    std::uint64_t size;
  } cases[] = {
      {"\x80\x02K\x01K\x02\x86."s, 3},                        // (channel, window)
      {"\x80\x02K\x01K\x02\x86q\x00h\x00h\x00\x87."s, 10},    // ((1, 2),) * 3
      {"\x80\x02\x8a\x10"s + std::string(16, '\x01') + "."s, 3},  // 128 bits: 1 + 16 / 8
      {"\x80\x02X\x03\x00\x00\x00" "abc."s, 1},
      {"\x80\x02X\xc8\x00\x00\x00"s + std::string(200, 'a') + "."s, 4},  // 1 + 200 / 64
      {"\x80\x02" "C\x40"s + std::string(64, 'b') + "\x85."s, 3},              // (64 bytes,)
      {tower(3, 4), 121},
      {tower(100, 3), 1010101},
  };
  for (const auto& c : cases) {
    const Document doc = decoded(c.data);
    WrittenSizes sizes(doc, kMaxElements);
    EXPECT_EQ(sizes.of(doc.root()), c.size);
  }
}

// 100 ** 5 leaves from 5 tuples: each is summed once and the sum stops at the bound.
TEST(PickleHashing, SizesSaturateWithoutWalkingTheSharing) {
  const Document doc = decoded(tower(100, 5));
  WrittenSizes sizes(doc, kMaxElements);
  EXPECT_EQ(sizes.of(doc.root()), kMaxElements + 1);
  EXPECT_EQ(sizes.of(doc.items(doc.root())[0]), kMaxElements + 1);
}

TEST(PickleHashing, KeysAreFlatWhenTheirComparisonsGoIntoNoContainer) {
  struct Case {
    std::string data;
    bool flat;
  } cases[] = {
      {"\x80\x02K\x01."s, true},
      {"\x80\x02X\x01\x00\x00\x00" "a."s, true},
      {"\x80\x02)."s, true},
      {"\x80\x02K\x01J\xff\xff\xff\xff\x86."s, true},  // (1, -1)
      {"\x80\x02)\x85."s, false},                          // ((),)
      {"\x80\x02K\x01]\x86."s, false},                     // (1, [])
      {"\x80\x04(K\x01\x91."s, false},                     // frozenset({1})
  };
  for (const auto& c : cases) {
    const Document doc = decoded(c.data);
    KeyShapes shapes(doc);
    EXPECT_EQ(shapes.is_flat(doc.root()), c.flat) << c.data;
    EXPECT_EQ(shapes.is_flat(doc.root()), c.flat) << c.data;  // as looked up again
  }
}

TEST(PickleHashing, CountsDistinctFlatKeysPerHash) {
  using Verdict = HashGroups::Verdict;
  HashGroups groups;
  // Hashes alike in their low bits still take slots of their own.
  for (std::int64_t i = 0; i < 900; ++i) ASSERT_EQ(groups.add_flat(i << 40), Verdict::Fits);
  for (std::uint32_t i = 1; i < HashGroups::kMaxPerHash; ++i) ASSERT_EQ(groups.add_flat(-2), Verdict::Fits);
  EXPECT_EQ(groups.add_flat(-2), Verdict::Fits);
  EXPECT_EQ(groups.add_flat(-2), Verdict::Flooded);
  EXPECT_EQ(groups.add_flat(7 << 20), Verdict::Fits);
}

// A nested key may meet only itself: another nested key or a flat one of its
// hash, in either order, is refused before it is inserted.
TEST(PickleHashing, NestedKeysKeepTheirHashToThemselves) {
  using Verdict = HashGroups::Verdict;
  HashGroups groups;
  EXPECT_EQ(groups.add_nested(5, 0), Verdict::Fits);
  EXPECT_EQ(groups.add_nested(5, 0), Verdict::Fits);  // the same part again
  EXPECT_EQ(groups.add_nested(5, 1), Verdict::Shared);
  EXPECT_EQ(groups.check_flat(5), Verdict::Shared);
  EXPECT_EQ(groups.add_flat(5), Verdict::Shared);
  EXPECT_EQ(groups.check_flat(6), Verdict::Fits);
  EXPECT_EQ(groups.add_flat(6), Verdict::Fits);
  EXPECT_EQ(groups.add_nested(6, 2), Verdict::Shared);
  EXPECT_EQ(groups.add_nested(7, 2), Verdict::Fits);
}

// The table holds the hash values met, not the insertions.
TEST(PickleHashing, GroupsGrowWithTheHashValuesMet) {
  HashGroups groups;
  EXPECT_EQ(groups.slot_count(), 0u);
  for (int i = 0; i < 1'000'000; ++i) groups.check_flat(7);
  for (int i = 0; i < 16; ++i) groups.add_flat(7);
  for (int i = 0; i < 1'000'000; ++i) groups.add_nested(8, 3);
  EXPECT_LE(groups.slot_count(), 16u);
  for (std::int64_t i = 0; i < 1000; ++i) groups.add_flat(i * 1000);
  EXPECT_GE(groups.slot_count(), 2 * 1002u);
  EXPECT_LE(groups.slot_count(), 4 * 1002u);
  for (std::int64_t i = 0; i < 1000; ++i) EXPECT_EQ(groups.add_flat(i * 1000), HashGroups::Verdict::Fits);
}

}  // namespace pickle_hashing_test
}  // namespace velloc::calibration::pickle
