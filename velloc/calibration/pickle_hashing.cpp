#include "velloc/calibration/pickle_hashing.hpp"

#include <algorithm>
#include <bit>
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

}  // namespace

std::uint64_t WrittenSizes::of(const Value& v) {
  if (v.is_container()) return of_container(v);
  if (v.kind == Kind::BigInt) return std::min(bound_ + 1, 1 + doc_.big_int(v).digits.size() / 8);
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

HashCounts::HashCounts(std::size_t keys) {
  const std::size_t slots = std::bit_ceil(2 * keys + 2);
  slots_.resize(slots);
  mask_ = slots - 1;
}

bool HashCounts::add(std::int64_t hash) {
  std::size_t at = static_cast<std::size_t>(mix(static_cast<std::uint64_t>(hash) ^ process_secret())) & mask_;
  while (slots_[at].count != 0 && slots_[at].hash != hash) at = (at + 1) & mask_;
  Slot& slot = slots_[at];
  slot.hash = hash;
  return ++slot.count <= kMaxPerHash;
}

}  // namespace velloc::calibration::pickle
