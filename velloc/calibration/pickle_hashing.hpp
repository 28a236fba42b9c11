// What a reader that hashes parts of a decoded value (the keys of a mapping, the
// elements of a set) may spend on it. Sharing lets a few bytes stand for a key
// of billions of values, and the interpreter keeps no hash of a tuple or an
// integer; keys of one hash value make every insertion compare them, and keys
// that hold containers make each comparison go into them, level after level.
// All of it is bounded here, so the work of hashing and comparing keys stays
// linear in the item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velloc/calibration/pickle.hpp"

namespace velloc::calibration::pickle {

// The size of a value written out without sharing: how many values it would
// hold if every memo reference were a copy, an integer of more than 64 bits
// counting one per 8 bytes of its form and a text or byte string one per 64
// bytes, since hashing or comparing them walks their bytes. Each container's
// size is found once and saturates just past `bound`, so a tower of shared
// parts is never walked out.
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

// Whether a key compares without going into containers: a flat key is a
// scalar or a tuple of scalars; a frozenset, or a tuple that holds a container,
// is nested. Each tuple's items are looked at once, whatever refers to it.
class KeyShapes {
 public:
  explicit KeyShapes(const Document& doc) : doc_(doc) {}

  bool is_flat(const Value& v);

 private:
  const Document& doc_;
  std::vector<std::uint8_t> tuples_;  // per container: 0 until looked at, then 1 flat, 2 nested
};

// The distinct keys of one mapping or set per hash value, in a table that grows
// with the hash values met (never a slot per insertion) and whose slots the
// keys' hashes cannot choose (they are mixed with a secret of the process).
// Up to kMaxPerHash distinct flat keys may share a hash; a nested key shares
// its hash with no other key, so that it is only ever compared with itself.
class HashGroups {
 public:
  // Far above what real keys give: in the interpreter hash(-1) == hash(-2), and
  // nothing else of a calibration table collides.
  static constexpr std::uint32_t kMaxPerHash = 16;

  enum class Verdict : std::uint8_t {
    Fits,
    Flooded,  // more than kMaxPerHash distinct flat keys of one hash
    Shared,   // a nested key and another key of one hash
  };

  // Before a flat key of `hash` is inserted: Shared when a nested key holds it.
  Verdict check_flat(std::int64_t hash) const;
  // A flat key of `hash` that was new to the container.
  Verdict add_flat(std::int64_t hash);
  // Before the nested key `part` (a container's index in the document) is
  // inserted: it may only meet itself again.
  Verdict add_nested(std::int64_t hash, std::uint32_t part);

  // How many slots the table holds: two to four per hash value met.
  std::size_t slot_count() const { return slots_.size(); }

 private:
  struct Slot {
    std::int64_t hash = 0;
    std::uint32_t flat = 0;    // distinct flat keys
    std::uint32_t nested = 0;  // the nested key's part + 1, or 0
    bool empty() const { return flat == 0 && nested == 0; }
  };

  std::size_t place(std::int64_t hash) const;
  std::size_t find(std::int64_t hash) const;
  // The slot of `hash`, made if it is new.
  Slot& slot_of(std::int64_t hash);
  void grow();

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace velloc::calibration::pickle
