// The descriptors that clients may hold at once. The process's limit on open
// descriptors is shared by everything in it, and the board's road (the board
// link, the store's chunk files, the log files) must never fail to open for
// want of one that a client took. So what clients hold is counted here against
// a budget: the limit, less what was open when the service started, less a
// reserve for the board's road. The board's road never charges the budget, so
// the reserve stays out of clients' reach whatever they do.
//
// A connection takes one for its socket before it is accepted; a route takes
// what it opens on a client's behalf before it opens it, and keeps the hold
// for as long as the files stay open:
//
//   const auto hold = co_await budget.claim(kMiscDataWrite);
//   if (!hold) co_return Err{RequestError::ResourcesExhausted};
//   ... open the files; they close before `*hold` goes ...
//
// A claim that finds too few left asks the HTTP server to make room: a
// connection that only waits on its client would be closed for a newcomer
// at once, and a request at work must not lose to it either.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace kestrova_srv::web_api::http {

class DescriptorBudget;

// Descriptors taken from a budget, given back when the hold goes. Default
// constructed (and moved from) it holds none.
class DescriptorHold {
 public:
  DescriptorHold() = default;
  DescriptorHold(DescriptorHold&& other) noexcept;
  DescriptorHold& operator=(DescriptorHold&& other) noexcept;
  ~DescriptorHold();

  std::size_t count() const { return count_; }

  // Takes over what `other` holds of the same budget.
  void add(DescriptorHold other);
  // A hold of `count` of these (at most what this holds), for what stays open
  // longer than the rest.
  DescriptorHold split(std::size_t count);

 private:
  friend class DescriptorBudget;
  DescriptorHold(std::shared_ptr<DescriptorBudget> budget, std::size_t count)
      : budget_(std::move(budget)), count_(count) {}
  void give_back();

  std::shared_ptr<DescriptorBudget> budget_;
  std::size_t count_ = 0;
};

// Why a process has no budget for clients: its limit less what is open and
// the reserve leaves fewer than DescriptorBudget::kLeast.
struct BudgetRefusal {
  std::size_t limit = 0;
  std::size_t open = 0;
  std::size_t reserve = 0;

  // "a reserve of 1000 leaves 4 of this process's 1024 descriptors for
  // clients (20 are open): at least 16 must be left".
  std::string text() const;
};

// Hands what room was made to the claim that asked for it, once, from any
// thread: the claim goes on on its own executor, never inline.
class RoomGrant {
 public:
  // The claim, waiting (made in descriptor_budget.cpp).
  struct Claim {
    virtual ~Claim() = default;
    virtual void resume(DescriptorHold made) = 0;
  };
  explicit RoomGrant(std::unique_ptr<Claim> claim) : claim_(std::move(claim)) {}

  // A hold of fewer descriptors than were asked for (none) when no room could be made.
  void operator()(DescriptorHold made) && { std::exchange(claim_, nullptr)->resume(std::move(made)); }

 private:
  std::unique_ptr<Claim> claim_;
};

// Makes room for `count` descriptors: frees what it may of them and hands
// over through the grant what came back, without blocking the calling thread.
using RoomMaker = std::function<void(std::size_t count, RoomGrant grant)>;

class DescriptorBudget : public std::enable_shared_from_this<DescriptorBudget> {
 public:
  // The fewest a service serves with: a few connections, each with a file.
  static constexpr std::size_t kLeast = 16;

  // A budget of `total` descriptors. Made through std::make_shared only.
  explicit DescriptorBudget(std::size_t total) : total_(total), available_(total) {}

  // The budget of this process: its limit on open descriptors (the soft limit
  // raised to the hard one first), less those open now and `reserve`.
  static common::Result<std::shared_ptr<DescriptorBudget>, BudgetRefusal> for_process(std::size_t reserve);

  // `count` descriptors, or nothing when fewer are left.
  std::optional<DescriptorHold> take(std::size_t count);
  // As many as are left of `count`.
  DescriptorHold take_most(std::size_t count);
  // `count` descriptors; when fewer are left, first what room the room maker
  // can make for them. Nothing when even that is not enough. It waits only
  // while the room maker frees descriptors, never for others to give theirs back.
  boost::asio::awaitable<std::optional<DescriptorHold>> claim(std::size_t count);

  std::size_t total() const { return total_; }
  std::size_t available() const { return available_.load(); }

  // `wake` is called the next time descriptors come back after a call of
  // wake_on_return(), on the thread that gives them back: it must not block.
  // Set once, before descriptors are taken.
  void set_waker(std::function<void()> wake);
  void wake_on_return() { waiting_.store(true); }

  // Who claims ask for room when too few are left. Set once, before descriptors are claimed.
  void set_room_maker(RoomMaker make_room);

 private:
  friend class DescriptorHold;
  void give_back(std::size_t count);

  const std::size_t total_;
  std::atomic<std::size_t> available_;
  std::atomic<bool> waiting_ = false;
  std::mutex waker_mutex_;
  std::function<void()> waker_;
  RoomMaker room_maker_;  // under waker_mutex_
};

// Raises the soft limit on open descriptors to the hard limit, and answers
// the (new) soft limit.
std::size_t raise_descriptor_limit();

// The descriptors this process has open now.
std::size_t open_descriptors();

}  // namespace kestrova_srv::web_api::http
