#include "workers/util/request_id.hpp"

#include <atomic>

namespace kestrova_srv::workers {

namespace {
std::atomic<RequestId> current_id{0};
}  // namespace

RequestId next_request_id() {
  // Only uniqueness matters: no ordering with other memory is needed.
  return current_id.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kestrova_srv::workers
