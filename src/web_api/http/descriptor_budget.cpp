/*
 * Counts the descriptors clients hold against one atomic tally. take and take_most lower it
 * without locks and return a DescriptorHold. The hold keeps the budget alive through a shared_ptr
 * and gives its count back when destroyed or reassigned; holds merge and split without touching
 * the tally. claim tries take, then hands a RoomGrant to the room maker and waits for it.
 * give_back raises the tally and fires the waker once per wake_on_return.
 */
#include "web_api/http/descriptor_budget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cassert>
#include <limits>
#include <utility>

namespace kestrova_srv::web_api::http {

// Exchanging the count leaves other holding zero, so its destructor gives nothing back.
DescriptorHold::DescriptorHold(DescriptorHold&& other) noexcept
    : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}

DescriptorHold& DescriptorHold::operator=(DescriptorHold&& other) noexcept {
  if (this == &other) return *this;
  // What this held goes back before it takes other's, so nothing is lost or counted twice.
  give_back();
  budget_ = std::move(other.budget_);
  count_ = std::exchange(other.count_, 0);
  return *this;
}

DescriptorHold::~DescriptorHold() { give_back(); }

void DescriptorHold::add(DescriptorHold other) {
  // An empty hold may have no budget, so it returns before the assertion compares budgets.
  if (other.count_ == 0) return;
  assert(budget_ == nullptr || budget_ == other.budget_);
  if (budget_ == nullptr) budget_ = std::move(other.budget_);
  count_ += std::exchange(other.count_, 0);
  // other's count is already zero; dropping its pointer leaves it a plain empty hold.
  other.budget_.reset();
}

DescriptorHold DescriptorHold::split(std::size_t count) {
  // Clamped: holding 5, split(8) yields a hold of 5 and leaves this with 0; a result of 0 is an
  // empty hold with no budget.
  count = std::min(count, count_);
  if (count == 0) return {};
  count_ -= count;
  return DescriptorHold(budget_, count);
}

void DescriptorHold::give_back() {
  if (budget_ != nullptr && count_ > 0) budget_->give_back(count_);
  budget_.reset();
  count_ = 0;
}

std::string BudgetRefusal::text() const {
  const std::size_t taken = open + reserve;
  // Clamped at zero, since open plus reserve may exceed the limit.
  const std::size_t left = taken < limit ? limit - taken : 0;
  return "a reserve of " + std::to_string(reserve) + " leaves " + std::to_string(left) + " of this process's " +
         std::to_string(limit) + " descriptors for clients (" + std::to_string(open) + " are open): at least " +
         std::to_string(DescriptorBudget::kLeast) + " must be left";
}

common::Result<std::shared_ptr<DescriptorBudget>, BudgetRefusal> DescriptorBudget::for_process(std::size_t reserve) {
  const std::size_t limit = raise_descriptor_limit();
  const std::size_t open = open_descriptors();
  const BudgetRefusal refusal{limit, open, reserve};
  // Ordered so no unsigned subtraction wraps: each difference is taken only after the test before
  // it rules out going below zero. With limit 1024, reserve 100 and open 20, the budget is 904.
  if (reserve > limit || open > limit - reserve || limit - reserve - open < kLeast) return common::Err{refusal};
  return std::make_shared<DescriptorBudget>(limit - reserve - open);
}

std::optional<DescriptorHold> DescriptorBudget::take(std::size_t count) {
  std::size_t now = available_.load();
  do {
    if (now < count) return std::nullopt;
  } while (!available_.compare_exchange_weak(now, now - count));
  return DescriptorHold(shared_from_this(), count);
}

DescriptorHold DescriptorBudget::take_most(std::size_t count) {
  std::size_t now = available_.load();
  std::size_t taken = 0;
  do {
    // Available 3 and count 5 takes 3; available 0 takes 0 and yields a hold with no budget, like
    // a default one.
    taken = std::min(now, count);
  } while (!available_.compare_exchange_weak(now, now - taken));
  return DescriptorHold(taken > 0 ? shared_from_this() : nullptr, taken);
}

namespace {

// Resumes the claim on its own executor, never inline in the thread that made
// room. Its context does not run out of work while the claim waits.
template <class Handler>
class ClaimFor final : public RoomGrant::Claim {
 public:
  explicit ClaimFor(Handler handler)
      : handler_(std::move(handler)), work_(boost::asio::get_associated_executor(handler_)) {}
  void resume(DescriptorHold made) override {
    boost::asio::post(boost::asio::append(std::move(handler_), std::move(made)));
    // Released after the post, whose pending handler itself keeps the context busy until it runs.
    work_.reset();
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

}  // namespace

boost::asio::awaitable<std::optional<DescriptorHold>> DescriptorBudget::claim(std::size_t count) {
  if (auto hold = take(count)) co_return hold;
  RoomMaker make_room;
  {
    std::lock_guard lock(waker_mutex_);
    // Copied so make_room runs without waker_mutex_ held, the mutex give_back also locks.
    make_room = room_maker_;
  }
  if (!make_room) co_return std::nullopt;
  auto ask = [&make_room, count](auto handler) {
    auto claim = std::make_unique<ClaimFor<decltype(handler)>>(std::move(handler));
    make_room(count, RoomGrant(std::move(claim)));
  };
  DescriptorHold made =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(DescriptorHold)>(
          ask, boost::asio::use_awaitable);
  // A grant of at least count is returned whole, surplus included.
  if (made.count() >= count) co_return made;
  // Too little came back: it goes back, and whatever else did meanwhile may do.
  made = DescriptorHold();
  co_return take(count);
}

void DescriptorBudget::set_room_maker(RoomMaker make_room) {
  std::lock_guard lock(waker_mutex_);
  room_maker_ = std::move(make_room);
}

void DescriptorBudget::set_waker(std::function<void()> wake) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(wake);
}

// Sequentially consistent on both sides: either the waiter's next take sees
// what came back, or this sees that it waits.
void DescriptorBudget::give_back(std::size_t count) {
  available_.fetch_add(count);
  // The plain load skips the exchange when nobody waits; the exchange lets only one giver clear
  // the flag, so one wake_on_return brings at most one wake.
  if (!waiting_.load() || !waiting_.exchange(false)) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(waker_mutex_);
    wake = waker_;
  }
  if (wake) wake();
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  // When the limit cannot be read, 1024 is assumed.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If raising fails, the old soft limit stands.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // select() and friends are not used here, so no cap at FD_SETSIZE; an
  // unlimited hard limit still leaves the kernel's own ceiling.
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t open_descriptors() {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  std::size_t entries = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++entries;
  }
  ::closedir(directory);
  // Not the directory's own.
  return entries > 0 ? entries - 1 : 0;
}

}  // namespace kestrova_srv::web_api::http
