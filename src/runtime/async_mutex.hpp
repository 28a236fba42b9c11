// A mutex for coroutines: waiting for it suspends the task instead of blocking a
// thread, so it may be held across an awaited device call. Waiters are served in
// the order they asked and each is resumed on its own executor, never inline in
// the unlocking thread.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace kestrova_srv::runtime {

class AsyncMutex {
 public:
  // Ownership of the lock; releases it when destroyed.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with success once the lock is the caller's, or with
  // operation_aborted when the wait is cancelled (the lock is then not taken).
  template <class Token>
  auto async_lock(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { initiate(std::move(handler)); }, token);
  }

  // The awaitable form; cancellation surfaces as the usual system_error.
  boost::asio::awaitable<Guard> lock() {
    co_await async_lock(boost::asio::use_awaitable);
    co_return Guard(*this);
  }

  bool try_lock() {
    std::lock_guard lock(state_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the lock straight to the first waiter, so a newcomer cannot overtake it.
  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(state_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->queued = false;
    }
    next->complete({});
  }

  // Number of tasks waiting; for tests and diagnostics.
  std::size_t waiting() const {
    std::lock_guard lock(state_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(boost::system::error_code ec) = 0;
    bool queued = false;                              // guarded by state_
    std::list<std::shared_ptr<Waiter>>::iterator pos;  // valid while queued
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    using Executor = boost::asio::associated_executor_t<Handler, boost::asio::system_executor>;

    explicit WaiterFor(Handler h)
        : handler(std::move(h)),
          work(boost::asio::get_associated_executor(handler, boost::asio::system_executor())) {}

    void complete(boost::system::error_code ec) override {
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), work = std::move(work), ec]() mutable {
        // The slot belongs to the waiting task; its cancellation handler must
        // not outlive the wait, and clearing it here runs on that task's executor.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec);
      });
    }

    Handler handler;
    boost::asio::executor_work_guard<Executor> work;
  };

  template <class Handler>
  void initiate(Handler handler) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    {
      std::lock_guard lock(state_);
      if (!locked_) {
        locked_ = true;
      } else {
        waiter->queued = true;
        waiter->pos = waiters_.insert(waiters_.end(), waiter);
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = waiter;
          slot.assign([this, weak](boost::asio::cancellation_type) { cancel(weak); });
        }
        return;
      }
    }
    waiter->complete({});
  }

  void cancel(const std::weak_ptr<Waiter>& weak) {
    auto waiter = weak.lock();
    if (!waiter) return;
    {
      std::lock_guard lock(state_);
      if (!waiter->queued) return;  // already granted: the task gets the lock
      waiters_.erase(waiter->pos);
      waiter->queued = false;
    }
    waiter->complete(boost::asio::error::operation_aborted);
  }

  mutable std::mutex state_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// A value that is only reached through an AsyncMutex, such as an open device.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<Lock> lock() {
    auto guard = co_await mutex_.lock();
    co_return Lock(std::move(guard), value_);
  }

  AsyncMutex& mutex() { return mutex_; }

  // For debug forms only: what is printed must not change while others hold the lock.
  const T& unguarded() const { return value_; }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace kestrova_srv::runtime
