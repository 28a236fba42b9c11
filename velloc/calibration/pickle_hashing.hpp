// What a reader that hashes parts of a decoded value (the keys of a mapping, the
// elements of a set) may spend on it. Sharing lets a few bytes stand for a key
// of billions of values, and the interpreter keeps no hash of a tuple or an
// integer; keys of one hash value make every insertion compare them all. Both
// are bounded here, so the work of hashing stays linear in the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velloc/calibration/pickle.hpp"

namespace velloc::calibration::pickle {

// The size of a value written out without sharing: how many values it would
// hold if every memo reference were a copy, an integer of more than 64 bits
// counting one per 8 bytes of its form, since its hash walks them all. Each
// container's size is found once and saturates just past `bound`, so a tower of
// shared parts is never walked out.
class WrittenSizes {
 public:
  WrittenSizes(const Document& doc, std::uint64_t bound) : doc_(doc), bound_(bound) {}

  // At most bound + 1.
  std::uint64_t of(const Value& v);

 private:
  std::uint64_t of_container(const Value& v);

  const Document& doc_;
  std::uint64_t bound_;
  std::vector<std::uint64_t> containers_;  // 0 until found
};

// Distinct keys per hash value in one mapping or set, in a table whose slots
// the keys' hashes cannot choose (they are mixed with a secret of the process).
class HashCounts {
 public:
  // Far above what real keys give: in the interpreter hash(-1) == hash(-2), and
  // nothing else of a calibration table collides.
  static constexpr std::uint32_t kMaxPerHash = 16;

  // Room for `keys` distinct keys.
  explicit HashCounts(std::size_t keys);
  // Counts one more distinct key of `hash`: false once it is more than kMaxPerHash.
  bool add(std::int64_t hash);

 private:
  struct Slot {
    std::int64_t hash = 0;
    std::uint32_t count = 0;
  };
  std::vector<Slot> slots_;
  std::size_t mask_;
};

}  // namespace velloc::calibration::pickle
