/*
 * Checks that BoundedHashMap evicts by insertion order: a new key into a full map drops the key
 * inserted longest ago, order() lists keys newest first, and re-inserting a key moves it to the
 * front without evicting anything. remove and clear make room again, and a map of capacity 0 keeps
 * nothing.
 */
#include "workers/answers/bounded_hash_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>

namespace kestrova_srv::workers::answers {
namespace bounded_hash_map_test {

using Map = BoundedHashMap<std::uint16_t, int>;

// Inserts each key from first to last inclusive with value key * 10, so fill(map, 1, 3) stores
// 1→10, 2→20, 3→30, and 3 ends up newest.
void fill(Map& map, int first, int last) {
  for (int k = first; k <= last; ++k) map.insert(static_cast<std::uint16_t>(k), k * 10);
}

TEST(BoundedHashMapTest, ANewKeyIntoAFullMapEvictsTheOldestInsertion) {
  Map map(128);
  fill(map, 1, 128);
  EXPECT_TRUE(map.contains_key(1));  // a look-up does not make a key newer
  fill(map, 129, 129);
  EXPECT_EQ(map.len(), 128u);
  EXPECT_FALSE(map.contains_key(1));
  EXPECT_TRUE(map.contains_key(2));
  // Once 129 has evicted 1, the newest key, 129, is at the front and the oldest one left, 2, is at
  // the back.
  EXPECT_EQ(map.order().front(), 129);
  EXPECT_EQ(map.order().back(), 2);

  fill(map, 130, 130);
  EXPECT_FALSE(map.contains_key(2));
  EXPECT_EQ(map.remove(3), 30);
  EXPECT_EQ(map.len(), 127u);
}

TEST(BoundedHashMapTest, ReinsertReplacesWithoutEvictionAndMakesTheKeyNewest) {
  Map map(128);
  fill(map, 1, 128);
  map.insert(1, 999);
  EXPECT_EQ(map.len(), 128u);
  EXPECT_TRUE(map.contains_key(2));
  EXPECT_EQ(map.order().front(), 1);

  fill(map, 129, 129);  // 2 is now the oldest
  EXPECT_FALSE(map.contains_key(2));
  EXPECT_EQ(map.remove(1), 999);
  EXPECT_EQ(map.order().size(), map.len());
}

TEST(BoundedHashMapTest, RemoveFromAnyPlaceAndClear) {
  Map map(3);
  fill(map, 1, 3);
  EXPECT_EQ(map.remove(2), 20);
  EXPECT_EQ(map.remove(2), std::nullopt);
  // Removing 2 leaves the other keys in their order, 3 newest and 1 oldest, and frees one place.
  EXPECT_EQ(map.order(), (std::list<std::uint16_t>{3, 1}));
  fill(map, 4, 4);  // room again: nothing evicted
  EXPECT_TRUE(map.contains_key(1));
  fill(map, 5, 5);
  EXPECT_FALSE(map.contains_key(1));
  EXPECT_EQ(map.order(), (std::list<std::uint16_t>{5, 4, 3}));

  auto text = [](auto value) { return std::to_string(value); };
  EXPECT_EQ(map.debug(text, text), "BoundedHashMap { capacity: 3, map: {5: 50, 4: 40, 3: 30}, order: [5, 4, 3] }");

  map.clear();
  EXPECT_EQ(map.len(), 0u);
  EXPECT_TRUE(map.order().empty());
  fill(map, 6, 6);
  EXPECT_EQ(map.len(), 1u);

  // With capacity 0, no insertion is kept.
  Map none(0);
  fill(none, 1, 2);
  EXPECT_EQ(none.len(), 0u);
}

}  // namespace bounded_hash_map_test
}  // namespace kestrova_srv::workers::answers
