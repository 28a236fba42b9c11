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

TEST(PickleHashing, CountsDistinctKeysPerHash) {
  HashCounts counts(1000);
  // Hashes alike in their low bits still take slots of their own.
  for (std::int64_t i = 0; i < 900; ++i) ASSERT_TRUE(counts.add(i << 40));
  for (std::uint32_t i = 1; i < HashCounts::kMaxPerHash; ++i) ASSERT_TRUE(counts.add(-2));
  EXPECT_TRUE(counts.add(-2));
  EXPECT_FALSE(counts.add(-2));
  EXPECT_TRUE(counts.add(7 << 20));
}

}  // namespace pickle_hashing_test
}  // namespace velloc::calibration::pickle
