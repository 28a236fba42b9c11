#include "web_api/http/descriptor_budget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <limits>
#include <utility>

namespace kestrova_srv::web_api::http {

DescriptorHold::DescriptorHold(DescriptorHold&& other) noexcept
    : budget_(std::move(other.budget_)), count_(std::exchange(other.count_, 0)) {}

DescriptorHold& DescriptorHold::operator=(DescriptorHold&& other) noexcept {
  if (this == &other) return *this;
  give_back();
  budget_ = std::move(other.budget_);
  count_ = std::exchange(other.count_, 0);
  return *this;
}

DescriptorHold::~DescriptorHold() { give_back(); }

void DescriptorHold::give_back() {
  if (budget_ != nullptr && count_ > 0) budget_->give_back(count_);
  budget_.reset();
  count_ = 0;
}

std::string BudgetRefusal::text() const {
  const std::size_t taken = open + reserve;
  const std::size_t left = taken < limit ? limit - taken : 0;
  return "a reserve of " + std::to_string(reserve) + " leaves " + std::to_string(left) + " of this process's " +
         std::to_string(limit) + " descriptors for clients (" + std::to_string(open) + " are open): at least " +
         std::to_string(DescriptorBudget::kLeast) + " must be left";
}

common::Result<std::shared_ptr<DescriptorBudget>, BudgetRefusal> DescriptorBudget::for_process(std::size_t reserve) {
  const std::size_t limit = raise_descriptor_limit();
  const std::size_t open = open_descriptors();
  const BudgetRefusal refusal{limit, open, reserve};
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

void DescriptorBudget::set_waker(std::function<void()> wake) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(wake);
}

// Sequentially consistent on both sides: either the waiter's next take sees
// what came back, or this sees that it waits.
void DescriptorBudget::give_back(std::size_t count) {
  available_.fetch_add(count);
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
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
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
