#include "velloc/calibration/pickle_hashing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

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
      {"\x80\x02K\x01K\x02\x86."s, 3},                            // (channel, window)
      {"\x80\x02K\x01K\x02\x86q\x00h\x00h\x00\x87."s, 10},        // ((1, 2),) * 3
      {"\x80\x02\x8a\x10"s + std::string(16, '\x01') + "."s, 3},  // 128 bits: 1 + 16 / 8
      {"\x80\x02X\x03\x00\x00\x00"
       "abc."s,
       1},
      {"\x80\x02X\xc8\x00\x00\x00"s + std::string(200, 'a') + "."s, 4},  // 1 + 200 / 64
      {"\x80\x02"
       "C\x40"s +
           std::string(64, 'b') + "\x85."s,
       3},  // (64 bytes,)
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

// A numpy scalar of float64 0.0, in protocol 0 beside the bytes of its data.
const std::string kNumpyScalar =
    "cnumpy.core.multiarray\nscalar\n(cnumpy\ndtype\n(Vf8\nI00\nI01\ntR(I3\nV<\nNNNI-1\nI-1\nI0\ntbC\x08"s +
    std::string(8, '\0') + "tR"s;

// Tuples at any depth compare item by item, so only what they hold counts.
TEST(PickleHashing, KeyTraitsAreThoseOfWhatTheKeyHolds) {
  struct Case {
    std::string data;
    bool collides;
    bool numpy;
  } cases[] = {
      {"\x80\x02K\x01."s, false, false},
      {"\x80\x02X\x01\x00\x00\x00"
       "a."s,
       false, false},
      {"\x80\x02K\x01J\xff\xff\xff\xff\x86."s, false, false},           // (1, -1)
      {"\x80\x02)\x85."s, false, false},                                // ((),)
      {"\x80\x02K\x00K\x00\x86J\xff\xff\xff\xff\x86."s, false, false},  // ((0, 0), -1)
      {kNumpyScalar + "."s, false, true},
      {"(K\x01(" + kNumpyScalar + "tt."s, false, true},  // (1, (numpy,))
      {"\x80\x04(K\x01\x91."s, true, false},             // frozenset({1}), not yet made
      {"\x80\x04(K\x01\x91\x85."s, true, false},         // (frozenset({1}),)
  };
  for (const auto& c : cases) {
    const Document doc = decoded(c.data);
    KeyShapes shapes(doc);
    for (int again = 0; again < 2; ++again) {  // as looked up again
      const KeyTraits traits = shapes.of(doc.root());
      EXPECT_EQ(traits.collides, c.collides) << c.data;
      EXPECT_EQ(traits.numpy, c.numpy) << c.data;
    }
  }
}

// A frozenset's traits are told once it has been made: those of a tuple that
// holds it follow, at any depth.
TEST(PickleHashing, AFrozensetTellsItsTraitsToTheKeysThatHoldIt) {
  const Document doc = decoded("\x80\x04(K\x01K\x02\x91\x94K\x05\x86\x85."s);  // ((frozenset({1, 2}), 5),)
  const Value set = doc.items(doc.items(doc.root())[0])[0];
  for (const bool collides : {false, true}) {
    KeyShapes shapes(doc);
    shapes.record(set, {.collides = collides, .numpy = false});
    EXPECT_EQ(shapes.of(set).collides, collides);
    EXPECT_EQ(shapes.of(doc.root()).collides, collides);
  }
}

HashGroups::Key key(std::int64_t hash, std::uint32_t identity = 0, std::uint64_t size = 1, KeyTraits traits = {}) {
  return {.hash = hash, .identity = identity, .size = size, .traits = traits};
}

TEST(PickleHashing, CountsDistinctKeysPerHash) {
  using Verdict = HashGroups::Verdict;
  HashGroups groups;
  // Hashes alike in their low bits still take slots of their own.
  for (std::int64_t i = 0; i < 900; ++i) ASSERT_EQ(groups.after(key(i << 40), true), Verdict::Fits);
  EXPECT_FALSE(groups.collided());
  for (std::uint32_t i = 1; i < HashGroups::kMaxPerHash; ++i) ASSERT_EQ(groups.after(key(-2), true), Verdict::Fits);
  EXPECT_TRUE(groups.collided());
  EXPECT_EQ(groups.after(key(-2), false), Verdict::Fits);  // a key that was in already
  EXPECT_EQ(groups.after(key(-2), true), Verdict::Fits);
  EXPECT_EQ(groups.after(key(-2), true), Verdict::Flooded);
  EXPECT_EQ(groups.after(key(7 << 20), true), Verdict::Fits);
}

// Each key of its hash may be compared with the one inserted, but the one it
// is as the same object; through numpy each comparison costs as many values as
// the larger key, kNumpyComparison times.
TEST(PickleHashing, InsertionsCostTheirComparisons) {
  const KeyTraits numpy{.collides = false, .numpy = true};
  struct Case {
    const char* name;
    std::vector<HashGroups::Key> in;
    HashGroups::Key inserted;
    std::uint64_t cost;
  } cases[] = {
      {"a hash of its own", {key(1, 0, 5)}, key(2, 0, 5), 0},
      {"the same object again", {key(5, 9, 5)}, key(5, 9, 5), 0},
      {"an equal key made apart", {key(5, 9, 5)}, key(5, 0, 5), 5},
      {"two others", {key(5, 9, 7), key(5, 10, 7)}, key(5, 11, 3), 2 * 3},
      {"among others, itself", {key(5, 9), key(5, 10), key(5, 11)}, key(5, 9), 2},
      {"a numpy key", {key(5, 9)}, key(5, 10, 1, numpy), HashGroups::kNumpyComparison},
      {"a larger key against numpy", {key(5, 9, 1, numpy)}, key(5, 10, 40), 40 * HashGroups::kNumpyComparison},
      {"against a larger key",
       {key(5, 9, 1, numpy), key(5, 10, 40)},
       key(5, 11, 2),
       2 * 40 * HashGroups::kNumpyComparison},
  };
  for (const auto& c : cases) {
    HashGroups groups;
    for (const auto& k : c.in) ASSERT_EQ(groups.after(k, true), HashGroups::Verdict::Fits);
    std::uint64_t cost = 99;
    EXPECT_EQ(groups.before(c.inserted, cost), HashGroups::Verdict::Fits) << c.name;
    EXPECT_EQ(cost, c.cost) << c.name;
  }
}

// A colliding key may meet only itself: another key of its hash, in either
// order, is refused before it is inserted.
TEST(PickleHashing, CollidingKeysKeepTheirHashToThemselves) {
  using Verdict = HashGroups::Verdict;
  const KeyTraits colliding{.collides = true, .numpy = false};
  HashGroups groups;
  std::uint64_t cost = 0;
  EXPECT_EQ(groups.before(key(5, 7, 3, colliding), cost), Verdict::Fits);
  EXPECT_EQ(groups.after(key(5, 7, 3, colliding), true), Verdict::Fits);
  EXPECT_EQ(groups.before(key(5, 7, 3, colliding), cost), Verdict::Fits);  // the same part again
  EXPECT_EQ(cost, 0u);
  EXPECT_EQ(groups.before(key(5, 8, 3, colliding), cost), Verdict::Shared);
  EXPECT_EQ(groups.before(key(5, 0), cost), Verdict::Shared);
  EXPECT_EQ(groups.before(key(6), cost), Verdict::Fits);
  EXPECT_EQ(groups.after(key(6), true), Verdict::Fits);
  EXPECT_EQ(groups.before(key(6, 7, 3, colliding), cost), Verdict::Shared);
  EXPECT_EQ(groups.before(key(8, 7, 3, colliding), cost), Verdict::Fits);
}

// The table holds the hash values met, not the insertions.
TEST(PickleHashing, GroupsGrowWithTheHashValuesMet) {
  HashGroups groups;
  std::uint64_t cost = 0;
  EXPECT_EQ(groups.slot_count(), 0u);
  for (int i = 0; i < 1'000'000; ++i) groups.before(key(7), cost);
  for (int i = 0; i < 16; ++i) groups.after(key(7), true);
  for (int i = 0; i < 1'000'000; ++i) groups.after(key(8, 3), false);
  EXPECT_LE(groups.slot_count(), 16u);
  for (std::int64_t i = 0; i < 1000; ++i) groups.after(key(i * 1000), true);
  EXPECT_GE(groups.slot_count(), 2 * 1001u);
  EXPECT_LE(groups.slot_count(), 4 * 1001u);
  for (std::int64_t i = 1; i < 1000; ++i) EXPECT_EQ(groups.after(key(i * 1000), true), HashGroups::Verdict::Fits);
}

// What all the insertions of one document cost is taken from one bound, an
// OrderedDict's comparisons four times over.
TEST(PickleHashing, InsertionsTakeHashingAndComparingFromOneBound) {
  using Verdict = KeyInsertions::Verdict;
  // [{(1, 2): None}, OrderedDict() of the same], the keys of one hash.
  const Document doc = decoded("\x80\x02]q\x00(}(K\x01K\x02\x86Nuccollections\nOrderedDict\n)R(K\x01K\x02\x86Nue."s);
  const Value dict = doc.items(doc.root())[0];
  const Value ordered = doc.items(doc.root())[1];
  ASSERT_EQ(ordered.kind, Kind::OrderedDict);
  // Two equal keys made apart, neither ever found as the other.
  const Value first = doc.items(dict)[0];
  const Value second = doc.items(ordered)[0];
  for (const auto& [container, bound, verdict] :
       {std::tuple{dict, 3 + 3 + 3, Verdict::Fits}, std::tuple{dict, 3 + 3 + 2, Verdict::TooMuch},
        std::tuple{ordered, 3 + 3 + 4 * 3, Verdict::Fits}, std::tuple{ordered, 3 + 3 + 4 * 3 - 1, Verdict::TooMuch}}) {
    KeyWork work(doc, bound);
    KeyInsertions keys(work, container);
    ASSERT_EQ(keys.charge(first), Verdict::Fits);
    ASSERT_EQ(keys.before(5), Verdict::Fits);
    ASSERT_EQ(keys.after(true), Verdict::Fits);
    ASSERT_EQ(keys.charge(second), Verdict::Fits);
    EXPECT_EQ(keys.before(5), verdict);
  }
}

}  // namespace pickle_hashing_test
}  // namespace velloc::calibration::pickle
