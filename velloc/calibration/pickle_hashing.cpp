#include "velloc/calibration/pickle_hashing.hpp"

#include <algorithm>
#include <random>

namespace velloc::calibration::pickle {
namespace {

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

constexpr std::size_t kFirstSlots = 16;

}  // namespace

std::uint64_t WrittenSizes::of(const Value& v) {
  if (v.is_container()) return of_container(v);
  if (v.kind == Kind::BigInt) return std::min(bound_ + 1, 1 + doc_.big_int(v).digits.size() / 8);
  if (v.is_string() || v.kind == Kind::ByteArray) return std::min(bound_ + 1, 1 + doc_.string(v).size() / 64);
  return 1;
}

// The tree nests at most 64 levels, so the recursion is bounded; each
// container is summed once, whatever refers to it.
std::uint64_t WrittenSizes::of_container(const Value& v) {
  if (containers_.empty()) containers_.resize(doc_.container_count(), 0);
  if (const std::uint64_t known = containers_[v.ref]; known != 0) return known;
  std::uint64_t size = 1;
  for (const Value& item : doc_.items(v)) {
    size += of(item);
    if (size > bound_) {
      size = bound_ + 1;
      break;
    }
  }
  containers_[v.ref] = size;
  return size;
}

bool KeyShapes::is_flat(const Value& v) {
  if (!v.is_container()) return true;
  if (v.kind != Kind::Tuple) return false;
  if (tuples_.empty()) tuples_.resize(doc_.container_count(), 0);
  std::uint8_t& shape = tuples_[v.ref];
  if (shape == 0) {
    const auto items = doc_.items(v);
    shape = std::any_of(items.begin(), items.end(), [](const Value& item) { return item.is_container(); }) ? 2 : 1;
  }
  return shape == 1;
}

std::size_t HashGroups::place(std::int64_t hash) const {
  return static_cast<std::size_t>(mix(static_cast<std::uint64_t>(hash) ^ process_secret())) & (slots_.size() - 1);
}

HashGroups::Verdict HashGroups::check_flat(std::int64_t hash) const {
  const std::size_t at = find(hash);
  return at < slots_.size() && slots_[at].nested != 0 ? Verdict::Shared : Verdict::Fits;
}

HashGroups::Verdict HashGroups::add_flat(std::int64_t hash) {
  Slot& slot = slot_of(hash);
  if (slot.nested != 0) return Verdict::Shared;
  return ++slot.flat <= kMaxPerHash ? Verdict::Fits : Verdict::Flooded;
}

HashGroups::Verdict HashGroups::add_nested(std::int64_t hash, std::uint32_t part) {
  Slot& slot = slot_of(hash);
  if (slot.flat != 0 || (slot.nested != 0 && slot.nested != part + 1)) return Verdict::Shared;
  slot.nested = part + 1;
  return Verdict::Fits;
}

HashGroups::Slot& HashGroups::slot_of(std::int64_t hash) {
  std::size_t at = find(hash);
  if (at < slots_.size() && !slots_[at].empty()) return slots_[at];
  if (2 * (used_ + 1) > slots_.size()) {
    grow();
    at = find(hash);
  }
  ++used_;
  slots_[at].hash = hash;
  return slots_[at];
}

// The slot that holds `hash`, or the empty one where it would go (past the end
// while the table has none).
std::size_t HashGroups::find(std::int64_t hash) const {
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

}  // namespace velloc::calibration::pickle
