// A hash map that keeps at most `capacity` entries: a new key into a full map
// evicts the key inserted longest ago. Only insertion counts as use; looking a
// key up does not make it newer. Not synchronised: its owner guards it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrova_srv::workers::answers {

template <class K, class V>
class BoundedHashMap {
 public:
  explicit BoundedHashMap(std::size_t capacity) : capacity_(capacity) { map_.reserve(capacity); }

  // Stores `value` under `key` and makes the key the newest. A value already
  // stored under it is replaced, without eviction; a new key into a full map
  // first evicts the oldest key. With a capacity of 0 nothing is kept.
  void insert(K key, V value) {
    if (capacity_ == 0) return;
    auto it = map_.find(key);
    if (it != map_.end()) {
      order_.splice(order_.begin(), order_, it->second.position);
      it->second.value = std::move(value);
      return;
    }
    if (map_.size() >= capacity_) drop_oldest();
    order_.push_front(key);
    map_.emplace(std::move(key), Slot{std::move(value), order_.begin()});
  }

  std::optional<V> remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<V> value(std::move(it->second.value));
    order_.erase(it->second.position);
    map_.erase(it);
    return value;
  }

  bool contains_key(const K& key) const { return map_.contains(key); }
  std::size_t len() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }

  void clear() {
    map_.clear();
    order_.clear();
  }

  // The keys, newest first.
  const std::list<K>& order() const { return order_; }

  // "BoundedHashMap { capacity: 2, map: {k: v, ...}, order: [k, ...] }" with the
  // entries newest first; `key_text` and `value_text` write one key or value.
  template <class KeyText, class ValueText>
  std::string debug(KeyText key_text, ValueText value_text) const {
    std::string map_text, order_text;
    for (const K& key : order_) {
      if (!order_text.empty()) {
        map_text += ", ";
        order_text += ", ";
      }
      const std::string key_shown = key_text(key);
      map_text.append(key_shown).append(": ").append(value_text(map_.at(key).value));
      order_text += key_shown;
    }
    std::string text = "BoundedHashMap { capacity: ";
    text.append(std::to_string(capacity_)).append(", map: {").append(map_text);
    text.append("}, order: [").append(order_text).append("] }");
    return text;
  }

 private:
  struct Slot {
    V value;
    typename std::list<K>::iterator position;  // the key's place in order_
  };

  void drop_oldest() {
    if (order_.empty()) return;
    map_.erase(order_.back());
    order_.pop_back();
  }

  std::size_t capacity_;
  std::unordered_map<K, Slot> map_;
  std::list<K> order_;  // every key of map_ once, newest first
};

}  // namespace kestrova_srv::workers::answers
