/*
 * Holds the lock state behind AsyncMutex: a locked flag and a first-come queue of waiters, both
 * guarded by state_. Each waiter moves from queued to granted to done. The grant is handed to the
 * waiter's parked handler outside state_, and a grant that no one can take is passed on through
 * abandon, which runs unlock again, so a dead waiter never keeps the lock.
 */
#include "runtime/async_mutex.hpp"

namespace kestrova_srv::runtime::detail {

bool MutexCore::try_lock() {
  std::lock_guard lock(state_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void MutexCore::unlock() {
  std::shared_ptr<LockWaiter> next;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    // Marked granted under the lock before the offer, so a cancel racing with it no longer finds
    // it queued and leaves the lock to the guard.
    next->stage = LockWaiter::Stage::granted;
  }
  offer(next);
}

std::size_t MutexCore::waiting() const {
  std::lock_guard lock(state_);
  return waiters_.size();
}

void MutexCore::offer(const std::shared_ptr<LockWaiter>& waiter) {
  // The waiter's context is going: nobody will take this grant.
  if (!waiter->parked->complete({})) abandon(*waiter);
}

void MutexCore::cancel(const std::shared_ptr<LockWaiter>& waiter) {
  {
    std::lock_guard lock(state_);
    if (waiter->stage != LockWaiter::Stage::queued) return;
    waiters_.erase(waiter->position);
    waiter->stage = LockWaiter::Stage::done;
  }
  waiter->parked->complete(boost::asio::error::operation_aborted);
}

void MutexCore::abandon(LockWaiter& waiter) {
  {
    std::lock_guard lock(state_);
    switch (waiter.stage) {
      case LockWaiter::Stage::queued:
        waiters_.erase(waiter.position);
        waiter.stage = LockWaiter::Stage::done;
        return;
      case LockWaiter::Stage::granted:
        waiter.stage = LockWaiter::Stage::done;
        break;
      default:
        return;
    }
  }
  // Hands the lock to the next waiter; a run of dead waiters is passed over one at a time.
  unlock();
}

void MutexCore::delivered(LockWaiter& waiter) {
  std::lock_guard lock(state_);
  waiter.stage = LockWaiter::Stage::done;
}

}  // namespace kestrova_srv::runtime::detail
