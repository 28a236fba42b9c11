#include "runtime/pending_wait.hpp"

#include <utility>

namespace kestrova_srv::runtime::detail {

boost::asio::execution_context::id WaitRegistry::id;

WaitRegistry::WaitRegistry(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

std::size_t WaitRegistry::size() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

void WaitRegistry::shutdown() {
  std::list<std::shared_ptr<PendingWait>> waits;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    waits.swap(waits_);
  }
  // First cut every wait off from the context, so that nothing abandoned below
  // (a coroutine frame that drops the last sender of a channel, say) can post a
  // completion of another of these waits into the dying context.
  for (auto& wait : waits) {
    std::lock_guard lock(wait->mutex_);
    wait->registry_ = nullptr;
  }
  for (auto& wait : waits) wait->abandon();
}

void PendingWait::schedule(std::shared_ptr<PendingWait> self) {
  PendingWait& wait = *self;
  // The completion starts by delisting, which takes this lock: the wait cannot be
  // destroyed before the lock is released here.
  std::lock_guard lock(wait.mutex_);
  if (wait.registry_ == nullptr) return;
  wait.post_completion(std::move(self));
}

bool PendingWait::enlist(boost::asio::execution_context& context, std::shared_ptr<PendingWait> self) {
  auto& registry = boost::asio::use_service<WaitRegistry>(context);
  std::lock_guard lock(mutex_);
  std::lock_guard registry_lock(registry.mutex_);
  if (registry.shut_down_) return false;
  position_ = registry.waits_.insert(registry.waits_.end(), std::move(self));
  registry_ = &registry;
  return true;
}

void PendingWait::delist() {
  std::shared_ptr<PendingWait> entry;  // released after both locks
  std::lock_guard lock(mutex_);
  if (registry_ == nullptr) return;
  {
    std::lock_guard registry_lock(registry_->mutex_);
    entry = std::move(*position_);
    registry_->waits_.erase(position_);
  }
  registry_ = nullptr;
}

}  // namespace kestrova_srv::runtime::detail
