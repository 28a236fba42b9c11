// What a reader that hashes parts of a decoded value (the keys of a mapping, the
// elements of a set) may spend on it. Sharing lets a few bytes stand for a key
// of billions of values, and the interpreter keeps no hash of a tuple or an
// integer; keys of one hash value make every insertion compare them, a
// comparison through numpy costs a dozen plain values read, and keys that hold a
// container of colliding elements make each comparison look elements up among
// their siblings, level after level. All of it is bounded here, so the work of
// hashing and comparing keys stays linear in the item.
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

// What comparing a key with another of its hash may go into.
struct KeyTraits {
  // It holds (or is) a frozenset two of whose elements share a hash: comparing
  // it looks each element up among its colliding siblings, and so on at every
  // level of such sets. Without one a comparison takes time linear in the key:
  // a tuple compares item by item, a frozenset of distinct hashes one lookup
  // per element.
  bool collides = false;
  // It holds a numpy scalar: numpy compares it with another type through its
  // own conversions, a microsecond or more, and with a sequence by making an
  // array of it.
  bool numpy = false;

  KeyTraits& operator|=(KeyTraits other) {
    collides |= other.collides;
    numpy |= other.numpy;
    return *this;
  }
};

// The traits of the keys of one document. A tuple's are found from its items
// once, whatever refers to it; a frozenset's are told when it has been made,
// since only then are its elements' hashes known.
class KeyShapes {
 public:
  explicit KeyShapes(const Document& doc) : doc_(doc) {}

  // Of a key whose frozensets have all been recorded; one that holds anything
  // else of no known traits counts as colliding.
  KeyTraits of(const Value& v);
  void record(const Value& frozenset, KeyTraits traits);

 private:
  std::uint8_t& known(const Value& container);

  const Document& doc_;
  std::vector<std::uint8_t> containers_;  // 0 until known, then 1 | collides << 1 | numpy << 2
};

// The one object a reader makes of a part of the document, told apart from the
// others: a key inserted again as the same object is found by identity, without
// a comparison. 0 for a plain number made afresh where it stands, which is
// never taken to be another.
std::uint32_t part_identity(const Value& v);

// Whether a key may be inserted into its dict or set, or why not.
enum class KeyVerdict : std::uint8_t {
  Fits,
  TooMuch,  // the item's keys would take more than the bound to hash and compare
  Flooded,  // more than HashGroups::kMaxPerHash distinct keys of one hash
  Shared,   // a colliding key and another key of one hash
};

// The distinct keys of one mapping or set per hash value, in a table that grows
// with the hash values met (never a slot per insertion) and whose slots the
// keys' hashes cannot choose (they are mixed with a secret of the process).
// Up to kMaxPerHash distinct keys may share a hash; a colliding key shares its
// hash with no other key, so that it is only ever compared with itself.
class HashGroups {
 public:
  // Far above what real keys give: in the interpreter hash(-1) == hash(-2), and
  // nothing else of a calibration table collides.
  static constexpr std::uint32_t kMaxPerHash = 16;
  // What a comparison through numpy's conversions costs, in values of a plain
  // table read (some 75 ns each): 0.5 to 1.5 us between numbers of two types,
  // up to 5 us against a date.
  static constexpr std::uint64_t kNumpyComparison = 16;

  using Verdict = KeyVerdict;

  HashGroups();

  struct Key {
    std::int64_t hash = 0;
    std::uint32_t identity = 0;  // part_identity
    std::uint64_t size = 1;      // written out
    KeyTraits traits;
  };

  // Before `key` is inserted: Shared when the insertion would compare a
  // colliding key with another; otherwise what the comparisons with the keys
  // of its hash may cost, in values: the key's size each, and through numpy
  // kNumpyComparison times the larger of the sizes compared.
  Verdict before(const Key& key, std::uint64_t& cost);
  // After the insertion, `added` when the key was new to the container.
  Verdict after(const Key& key, bool added);
  // Whether two distinct keys have shared a hash.
  bool collided() const { return collided_; }

  // How many slots the table holds: two to four per hash value met.
  std::size_t slot_count() const { return slots_.size(); }

 private:
  static constexpr std::uint32_t kMaxSize = (1u << 25) - 1;

  struct Slot {
    std::int64_t hash = 0;
    std::uint32_t first = 0;      // the identity of the first key
    std::uint32_t count : 5 = 0;  // distinct keys, at most kMaxPerHash + 1
    std::uint32_t collides : 1 = 0;
    std::uint32_t numpy : 1 = 0;
    std::uint32_t size : 25 = 0;  // the largest key's, saturated
    bool empty() const { return count == 0; }
  };
  static_assert(kMaxPerHash + 1 < 32);
  static_assert(sizeof(Slot) == 16);

  std::size_t place(std::int64_t hash) const;
  std::size_t find(std::int64_t hash) const;
  // The slot of `hash`, or the empty one it takes if it is new; where before()
  // found it to be, if it did.
  Slot& slot_of(std::int64_t hash);
  void grow();

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  bool collided_ = false;
  std::uint64_t secret_;
  // What before() looked up last, so that after() need not look it up again.
  std::int64_t looked_hash_ = 0;
  std::size_t looked_at_ = SIZE_MAX;
};

// The work of hashing and comparing the keys of one document's dicts and sets,
// in values against one bound: each insertion costs the key's size to hash and
// what HashGroups::before counts for its comparisons.
class KeyWork {
 public:
  KeyWork(const Document& doc, std::uint64_t bound) : sizes_(doc, bound), shapes_(doc), bound_(bound) {}

 private:
  friend class KeyInsertions;

  // Whether `values` more stay within the bound, taken if they do.
  bool take(std::uint64_t values) {
    if (values > bound_ - spent_) return false;
    spent_ += values;
    return true;
  }

  WrittenSizes sizes_;
  KeyShapes shapes_;
  std::uint64_t bound_;
  std::uint64_t spent_ = 0;
};

// The insertions of the keys of one dict, OrderedDict, set or frozenset of the
// document, one key after the other: charge(), then before() with the made
// key's hash, the insertion, then after(); finish() once all are in.
class KeyInsertions {
 public:
  using Verdict = KeyVerdict;

  KeyInsertions(KeyWork& work, const Value& container);

  // Before the key is made: hashing it.
  Verdict charge(const Value& key);
  Verdict before(std::int64_t hash);
  Verdict after(bool added) {
    held_ |= key_.traits;
    return groups_.after(key_, added);
  }
  // A frozenset tells the traits of what it holds, for the keys that hold it.
  void finish();

 private:
  KeyWork& work_;
  Value container_;
  // An OrderedDict looks a key up twice per insertion, and again for each key
  // whenever its index is rebuilt, which doubles at most the count.
  std::uint64_t lookups_;
  HashGroups groups_;
  Value value_;          // the key under way
  HashGroups::Key key_;  // and what it costs
  KeyTraits held_;       // of all the keys in
};

}  // namespace velloc::calibration::pickle
