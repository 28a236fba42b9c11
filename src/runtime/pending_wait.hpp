// The bookkeeping behind every asynchronous wait on the runtime's own primitives
// (channels, task and thread ends): a wait is enlisted with the execution context
// of its handler's executor until its completion runs.
//
// Why: a pending wait holds its handler, and with it the waiting coroutine's frame,
// a copy of its executor (often a strand) and a work guard. Asio destroys the
// handlers of its own pending operations when their context is destroyed; a wait
// that lives in a channel instead would outlive the context, and destroying it
// later (when the channel goes) would touch the freed context. So each context
// gets a registry service: when the context shuts down, the registry abandons every
// wait still enlisted (the primitive takes back what it had offered to the wait,
// then the handler, the timer and the work guard are destroyed while the context's
// services still exist). Completions are posted under the wait's own lock, and the
// registry takes that lock before it abandons a wait, so a context is never
// destroyed while another thread is posting into it.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <list>
#include <memory>
#include <mutex>

namespace kestrova_srv::runtime::detail {

class WaitRegistry;

class PendingWait {
 public:
  PendingWait() = default;
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
  virtual ~PendingWait() = default;

  // Hands the wait's completion to its executor; called exactly once per wait, with
  // the caller's last reference moved in, after releasing every lock of the
  // primitive. Does nothing once the wait was abandoned (its context is gone or
  // going): the primitive already took back what the wait held.
  static void schedule(std::shared_ptr<PendingWait> self);

 protected:
  // Enlists the wait with the registry of `context`; false when that context is
  // already shutting down (the caller then drops the wait without completing it).
  bool enlist(boost::asio::execution_context& context, std::shared_ptr<PendingWait> self);

  // Leaves the registry; the first step of the completion, on the wait's executor.
  void delist();

  // Posts the completion function to the wait's executor. Runs under the wait's
  // lock while the context is known to be alive.
  virtual void post_completion(std::shared_ptr<PendingWait> self) = 0;

  // The context shuts down: give back to the primitive whatever the wait was
  // offered, then destroy the handler and everything that refers to the context.
  virtual void abandon() = 0;

 private:
  friend class WaitRegistry;

  std::mutex mutex_;
  WaitRegistry* registry_ = nullptr;  // null before enlisting and once delisted or abandoned
  std::list<std::shared_ptr<PendingWait>>::iterator position_;
};

// One per execution context, created on the first wait enlisted with it.
class WaitRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit WaitRegistry(boost::asio::execution_context& context);

  // Number of enlisted waits; for tests.
  std::size_t size() const;

 private:
  friend class PendingWait;

  void shutdown() override;

  mutable std::mutex mutex_;
  bool shut_down_ = false;
  std::list<std::shared_ptr<PendingWait>> waits_;
};

}  // namespace kestrova_srv::runtime::detail
