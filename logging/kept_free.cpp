#include "logging/kept_free.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "logging/fork.hpp"

namespace logging {
namespace {

struct Kept {
  std::uint64_t id;
  std::optional<dev_t> device;
  common::FreeSpaceReserve reserve;
};

struct Reserves {
  std::mutex mutex;
  std::vector<Kept> kept;
  std::uint64_t next_id = 0;
};

// Never destroyed: a server may stop while static objects are torn down.
Reserves& reserves() {
  static auto* r = new Reserves;
  return *r;
}

}  // namespace

// No fork comes while a server names or withdraws its reserve, or the log
// writer reads them.
void fork_locks::lock_reserves() { reserves().mutex.lock(); }
void fork_locks::unlock_reserves() { reserves().mutex.unlock(); }

KeptFree::KeptFree(std::optional<dev_t> device, common::FreeSpaceReserve reserve) {
  Reserves& r = reserves();
  std::lock_guard lock(r.mutex);
  id_ = r.next_id++;
  r.kept.push_back({id_, device, reserve});
}

KeptFree::~KeptFree() {
  Reserves& r = reserves();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.kept, [&](const Kept& k) { return k.id == id_; });
}

std::optional<common::FreeSpaceReserve> kept_free_on(dev_t device) {
  Reserves& r = reserves();
  std::lock_guard lock(r.mutex);
  std::optional<common::FreeSpaceReserve> largest;
  for (const Kept& k : r.kept) {
    if (k.device && *k.device != device) continue;
    if (!largest) largest = common::FreeSpaceReserve{0, 0};
    largest->bytes = std::max(largest->bytes, k.reserve.bytes);
    largest->percent = std::max(largest->percent, k.reserve.percent);
  }
  return largest;
}

}  // namespace logging
