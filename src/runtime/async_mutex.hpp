// A mutex for coroutines: waiting for it suspends the task instead of blocking a
// thread, so it may be held across an awaited device call. Waiters are served in
// the order they asked and each is resumed on its own executor, never inline in
// the unlocking thread.
//
// A grant travels as a Guard: whoever drops it without keeping it (a task that
// was cancelled or whose `||` let a timer win, a context destroyed before the
// grant arrived) releases the lock to the next waiter. Waiting does not keep the
// waiter's context from running out of work, and the mutex may outlive its
// waiters' contexts: a waiter whose context is destroyed leaves the queue.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "runtime/parked_handler.hpp"

namespace kestrova_srv::runtime {

namespace detail {

class MutexCore;

struct LockWaiter {
  enum class Stage { idle, queued, granted, done };
  std::shared_ptr<ParkedHandler> parked;
  Stage stage = Stage::idle;                                  // guarded by the core's mutex
  std::list<std::shared_ptr<LockWaiter>>::iterator position;  // valid while queued
};

// The lock's state, shared by the mutex, its guards and its waiters, so that
// whichever goes last frees it.
class MutexCore : public std::enable_shared_from_this<MutexCore> {
 public:
  bool try_lock();
  // Hands the lock to the first waiter that can still take it, or frees it.
  void unlock();
  std::size_t waiting() const;

  // Grants the lock at once or queues the waiter; `on_queued` runs under the
  // state lock when it is queued.
  template <class OnQueued>
  void add(const std::shared_ptr<LockWaiter>& waiter, OnQueued on_queued) {
    {
      std::lock_guard lock(state_);
      if (locked_) {
        waiter->stage = LockWaiter::Stage::queued;
        waiter->position = waiters_.insert(waiters_.end(), waiter);
        on_queued();
        return;
      }
      locked_ = true;
      waiter->stage = LockWaiter::Stage::granted;
    }
    offer(waiter);
  }

  // A cancelled wait leaves the queue; a granted one is left to its guard.
  void cancel(const std::shared_ptr<LockWaiter>& waiter);
  // The waiter's handler went without taking anything: it leaves the queue,
  // or its grant goes on.
  void abandon(LockWaiter& waiter);
  // The handler ran with its grant; from now on the guard owns the lock.
  void delivered(LockWaiter& waiter);

 private:
  void offer(const std::shared_ptr<LockWaiter>& waiter);

  mutable std::mutex state_;
  bool locked_ = false;
  std::list<std::shared_ptr<LockWaiter>> waiters_;
};

}  // namespace detail

class AsyncMutex {
 public:
  // Ownership of the lock; releases it when destroyed.
  class Guard {
   public:
    Guard() = default;
    // Adopts the lock of `mutex`, which the caller holds (after try_lock).
    explicit Guard(AsyncMutex& mutex) : core_(mutex.core_) {}
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return core_ != nullptr; }
    void release() {
      if (core_ != nullptr) std::exchange(core_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}

    std::shared_ptr<detail::MutexCore> core_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with (success, the Guard) once the lock is the caller's, or with
  // (operation_aborted, an empty Guard) when the wait is cancelled first. The
  // handler completes on its associated executor, which it must have.
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        [this](auto handler) {
          static_assert(has_executor<decltype(handler)>,
                        "bind an executor to the handler, or pass the one to complete on");
          initiate(std::move(handler));
        },
        token);
  }

  // As above; a handler without an associated executor completes on `executor`.
  template <class Executor, class Token>
  auto async_lock(const Executor& executor, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
        [this, executor](auto handler) {
          if constexpr (has_executor<decltype(handler)>)
            initiate(std::move(handler));
          else
            initiate(boost::asio::bind_executor(executor, std::move(handler)));
        },
        token);
  }

  // The awaitable form; cancellation surfaces as the usual system_error.
  boost::asio::awaitable<Guard> lock() { co_return co_await async_lock(boost::asio::use_awaitable); }

  bool try_lock() { return core_->try_lock(); }
  // Releases a lock taken with try_lock; the first waiter gets it.
  void unlock() { core_->unlock(); }

  // Number of tasks waiting; for tests and diagnostics.
  std::size_t waiting() const { return core_->waiting(); }

 private:
  struct NoExecutor {};
  template <class Handler>
  static constexpr bool has_executor =
      !std::is_same_v<boost::asio::associated_executor_t<Handler, NoExecutor>, NoExecutor>;

  // Carries the grant (or the refusal) to the task on its executor.
  template <class Handler>
  class Delivery {
   public:
    using executor_type = boost::asio::associated_executor_t<Handler>;

    Delivery(Handler handler, std::shared_ptr<detail::MutexCore> core, std::shared_ptr<detail::LockWaiter> waiter)
        : handler_(std::move(handler)), core_(std::move(core)), waiter_(std::move(waiter)) {}
    Delivery(Delivery&&) noexcept = default;
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery() {
      if (waiter_) core_->abandon(*waiter_);
    }

    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler_); }

    void operator()(boost::system::error_code ec) {
      auto waiter = std::move(waiter_);
      auto core = std::move(core_);
      // The slot belongs to the waiting task; its cancellation handler must
      // not outlive the wait, and clearing it here runs on that task's executor.
      auto slot = boost::asio::get_associated_cancellation_slot(handler_);
      if (slot.is_connected()) slot.clear();
      Guard guard;
      if (!ec) {
        core->delivered(*waiter);
        guard = Guard(std::move(core));
      }
      std::move(handler_)(ec, std::move(guard));
    }

   private:
    Handler handler_;
    std::shared_ptr<detail::MutexCore> core_;
    std::shared_ptr<detail::LockWaiter> waiter_;
  };

  template <class Handler>
  void initiate(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<detail::LockWaiter>();
    waiter->parked =
        ParkedHandler::park(Delivery<Handler>(std::move(handler), core_, waiter), ParkedHandler::Work::release);
    core_->add(waiter, [&] {
      if (!slot.is_connected()) return;
      std::weak_ptr<detail::MutexCore> weak_core = core_;
      std::weak_ptr<detail::LockWaiter> weak_waiter = waiter;
      slot.assign([weak_core, weak_waiter](boost::asio::cancellation_type) {
        auto core = weak_core.lock();
        auto waiter = weak_waiter.lock();
        if (core && waiter) core->cancel(waiter);
      });
    });
  }

  std::shared_ptr<detail::MutexCore> core_ = std::make_shared<detail::MutexCore>();
};

// A value that is only reached through an AsyncMutex, such as an open device.
template <class T>
class Guarded {
 public:
  // Holds the lock and, when taken through a shared owner, the value itself.
  class Lock {
   public:
    Lock(AsyncMutex::Guard guard, T& value, std::shared_ptr<Guarded> owner = {})
        : guard_(std::move(guard)), value_(&value), owner_(std::move(owner)) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
    std::shared_ptr<Guarded> owner_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Lock> lock() {
    auto guard = co_await mutex_.lock();
    co_return Lock(std::move(guard), value_);
  }

  // Locks `guarded` and keeps it alive as long as the lock is held, whatever
  // happens to the other owners meanwhile.
  static boost::asio::awaitable<Lock> lock(std::shared_ptr<Guarded> guarded) {
    auto guard = co_await guarded->mutex_.lock();
    T& value = guarded->value_;
    co_return Lock(std::move(guard), value, std::move(guarded));
  }

  AsyncMutex& mutex() { return mutex_; }

  // For debug forms, and for what never changes while others hold the lock
  // (the descriptor of an open port).
  const T& unguarded() const { return value_; }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace kestrova_srv::runtime
