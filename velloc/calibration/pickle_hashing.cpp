/*
 * Bounds the work of hashing and comparing the keys of a document's dicts and sets as a reader
 * makes them. WrittenSizes gives each value its size as if written out without sharing, and
 * KeyShapes gives each key its traits; both cache per container, indexed by `ref`. HashGroups is
 * an open-addressed table of one container's distinct keys per hash value, with slots chosen by
 * mixing the hash with a per-process secret. KeyInsertions drives one container: charge() with the
 * key, before() with its hash, the insertion, after(), and finish() at the end. Each step draws on
 * the one budget that KeyWork holds for the whole document.
 */
#include "velloc/calibration/pickle_hashing.hpp"

#include <algorithm>
#include <random>

namespace velloc::calibration::pickle {
namespace {

// Drawn once per process on first call, since the static is initialised only once; two 32-bit
// draws make up the 64 bits.
std::uint64_t process_secret() {
  static const std::uint64_t secret = [] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }();
  return secret;
}

// splitmix64's finaliser: every bit of the input moves every bit of the slot.
std::uint64_t mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A power of two, as place() and find() mask with size - 1, and grow() doubles it.
constexpr std::size_t kFirstSlots = 16;

}  // namespace

// Text of 200 bytes counts 1 + 200 / 64 = 4; 24 bytes of big-int digits count 1 + 24 / 8 = 4. Each
// is capped at bound + 1 so that a sum can pass the bound without overflowing.
std::uint64_t WrittenSizes::of(const Value& v) {
  if (v.is_container()) return of_container(v);
  if (v.kind == Kind::BigInt) return std::min(bound_ + 1, 1 + doc_.big_int(v).digits.size() / 8);
  if (v.is_string() || v.kind == Kind::ByteArray) return std::min(bound_ + 1, 1 + doc_.string(v).size() / 64);
  return 1;
}

// The tree nests at most 64 levels, so the recursion is bounded; each
// container is summed once, whatever refers to it.
std::uint64_t WrittenSizes::of_container(const Value& v) {
  // Sized on first use; 0 can mean "not yet found" because every found size is at least 1.
  if (containers_.empty()) containers_.resize(doc_.container_count(), 0);
  if (const std::uint64_t known = containers_[v.ref]; known != 0) return known;
  std::uint64_t size = 1;
  for (const Value& item : doc_.items(v)) {
    size += of(item);
    // With bound 10, the sum stops at 11 and the remaining items are not walked.
    if (size > bound_) {
      size = bound_ + 1;
      break;
    }
  }
  containers_[v.ref] = size;
  return size;
}

// A container still unknown after this (a list, a dict, or a frozenset not yet recorded) is taken
// as colliding, the costlier case.
KeyTraits KeyShapes::of(const Value& v) {
  if (v.kind == Kind::Scalar) return {.collides = false, .numpy = true};
  if (!v.is_container()) return {};
  std::uint8_t& shape = known(v);
  if (shape == 0 && v.kind == Kind::Tuple) {
    KeyTraits traits;
    for (const Value& item : doc_.items(v)) traits |= of(item);
    record(v, traits);
  }
  if (shape == 0) return {.collides = true, .numpy = false};
  return {.collides = (shape & 2) != 0, .numpy = (shape & 4) != 0};
}

// The tree nests at most 64 levels, so the recursion of of() is bounded.
void KeyShapes::record(const Value& container, KeyTraits traits) {
  // Bit 0 marks the entry as known, so a key with no traits stores 1 rather than the 0 of
  // "unknown".
  known(container) = static_cast<std::uint8_t>(1 | (traits.collides ? 2 : 0) | (traits.numpy ? 4 : 0));
}

std::uint8_t& KeyShapes::known(const Value& container) {
  if (containers_.empty()) containers_.resize(doc_.container_count(), 0);
  return containers_[container.ref];
}

// A part's index among those of its kind, beside a few bits for the kind:
// every index stays below the bound of elements.
std::uint32_t part_identity(const Value& v) {
  // Refs fit in the low 28 bits and the kind, at most 7, in the bits above. None and the two Bools
  // are singletons; unshared numbers, callables and dtypes get 0.
  static_assert(kMaxElements < (std::size_t{1} << 28));
  std::uint32_t kind = 0;
  switch (v.kind) {
    case Kind::None:
      return 1;
    case Kind::Bool:
      return 2 + static_cast<std::uint32_t>(v.integer != 0);
    case Kind::Int:
    case Kind::Float:
      if ((v.flags & kSharedScalar) == 0) return 0;
      kind = 1;
      break;
    case Kind::Text:
    case Kind::Bytes:
    case Kind::ByteArray:
      kind = 2;
      break;
    case Kind::BigInt:
      kind = 3;
      break;
    case Kind::Complex:
      kind = 4;
      break;
    case Kind::Array:
    case Kind::Scalar:
      kind = 5;
      break;
    case Kind::Date:
    case Kind::Time:
    case Kind::DateTime:
    case Kind::TimeDelta:
    case Kind::TimeZone:
      kind = 6;
      break;
    case Kind::Callable:
    case Kind::DType:
      return 0;
    default:  // containers
      kind = 7;
      break;
  }
  // A container with ref 5 gives 7 << 28 | 5 = 0x70000005.
  return kind << 28 | v.ref;
}

HashGroups::HashGroups() : secret_(process_secret()) {}

std::size_t HashGroups::place(std::int64_t hash) const {
  return static_cast<std::size_t>(mix(static_cast<std::uint64_t>(hash) ^ secret_)) & (slots_.size() - 1);
}

// The slot found here is kept for after(). A colliding key fits only where the slot holds just
// that same object. With a slot count of 3, a different first key and size 5, the cost is 15; if
// numpy is involved and the slot size is 8, it is 3 * 16 * 8 = 384.
HashGroups::Verdict HashGroups::before(const Key& key, std::uint64_t& cost) {
  cost = 0;
  const std::size_t at = find(key.hash);
  looked_hash_ = key.hash;
  looked_at_ = at;
  if (at >= slots_.size() || slots_[at].empty()) return Verdict::Fits;
  const Slot& slot = slots_[at];
  const bool itself = key.identity != 0 && slot.first == key.identity;
  if (key.traits.collides) return slot.count == 1 && itself ? Verdict::Fits : Verdict::Shared;
  if (slot.collides) return Verdict::Shared;
  const std::uint64_t comparisons = slot.count - (itself ? 1 : 0);
  if (!key.traits.numpy && !slot.numpy) {
    cost = comparisons * key.size;
    return Verdict::Fits;
  }
  cost = comparisons * kNumpyComparison * std::max<std::uint64_t>(key.size, slot.size);
  return Verdict::Fits;
}

// The count stays at most kMaxPerHash + 1, within its 5 bits: the 17th distinct key gives Flooded.
HashGroups::Verdict HashGroups::after(const Key& key, bool added) {
  if (!added) return Verdict::Fits;
  const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(key.size, kMaxSize));
  Slot& slot = slot_of(key.hash);
  if (slot.empty()) {
    slot = Slot{.hash = key.hash,
                .first = key.identity,
                .count = 1,
                .collides = key.traits.collides,
                .numpy = key.traits.numpy,
                .size = size};
    return Verdict::Fits;
  }
  collided_ = true;
  slot.size = std::max<std::uint32_t>(slot.size, size);
  slot.numpy |= key.traits.numpy;
  return ++slot.count <= kMaxPerHash ? Verdict::Fits : Verdict::Flooded;
}

HashGroups::Slot& HashGroups::slot_of(std::int64_t hash) {
  // looked_at_ is reset so that an index from an earlier lookup is never used twice. With 16
  // slots, an 8th hash fits (16 > 16 is false); a 9th grows the table to 32, and the slot is found
  // again because indices move.
  std::size_t at = looked_hash_ == hash && looked_at_ < slots_.size() ? looked_at_ : find(hash);
  looked_at_ = SIZE_MAX;
  if (at < slots_.size() && !slots_[at].empty()) return slots_[at];
  if (2 * (used_ + 1) > slots_.size()) {
    grow();
    at = find(hash);
  }
  ++used_;
  return slots_[at];
}

// The slot that holds `hash`, or the empty one where it would go (past the end
// while the table has none).
std::size_t HashGroups::find(std::int64_t hash) const {
  // On an empty table, 0 is not below the size, so callers see no slot. Probing ends because at
  // most half of the slots are used.
  if (slots_.empty()) return 0;
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = place(hash);
  while (!slots_[at].empty() && slots_[at].hash != hash) at = (at + 1) & mask;
  return at;
}

// Doubles the table once half of it would be used: two to four slots per hash
// value met.
void HashGroups::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : 2 * old.size(), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.empty()) continue;
    std::size_t at = place(slot.hash);
    while (!slots_[at].empty()) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

KeyInsertions::KeyInsertions(KeyWork& work, const Value& container)
    : work_(work), container_(container), lookups_(container.kind == Kind::OrderedDict ? 4 : 1) {}

// Hashing is charged before the key is made, so an oversized key is refused early.
KeyInsertions::Verdict KeyInsertions::charge(const Value& key) {
  value_ = key;
  key_.size = work_.sizes_.of(key);
  key_.identity = part_identity(key);
  return work_.take(key_.size) ? Verdict::Fits : Verdict::TooMuch;
}

KeyInsertions::Verdict KeyInsertions::before(std::int64_t hash) {
  key_.hash = hash;
  key_.traits = value_.is_container() || value_.kind == Kind::Scalar ? work_.shapes_.of(value_) : KeyTraits{};
  std::uint64_t cost = 0;
  if (const Verdict v = groups_.before(key_, cost); v != Verdict::Fits) return v;
  // The cost of one insertion stays below 2^25 * 16 * 16 * 4, far from overflowing.
  return work_.take(cost * lookups_) ? Verdict::Fits : Verdict::TooMuch;
}

// Only a frozenset can be held inside a later key. Its recorded traits reach those keys through
// KeyShapes::of.
void KeyInsertions::finish() {
  if (container_.kind != Kind::FrozenSet) return;
  KeyTraits traits = held_;
  traits.collides |= groups_.collided();
  work_.shapes_.record(container_, traits);
}

}  // namespace velloc::calibration::pickle
