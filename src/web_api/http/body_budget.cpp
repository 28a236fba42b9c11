/*
 * Charges and returns bytes of a shared body budget: a BodyHold grows through take, which never
 * lets available fall below zero, and gives its bytes back on shrink, on move-assignment or when
 * it is destroyed.
 */
#include "web_api/http/body_budget.hpp"

#include <algorithm>
#include <utility>

namespace kestrova_srv::web_api::http {

bool BodyBudget::take(std::size_t bytes) {
  std::size_t now = available_.load(std::memory_order_relaxed);
  // A failed compare_exchange_weak reloads now, so the check against bytes repeats on the fresh
  // value; a refusal leaves the budget unchanged.
  do {
    if (now < bytes) return false;
  } while (!available_.compare_exchange_weak(now, now - bytes, std::memory_order_relaxed));
  return true;
}

BodyHold::BodyHold(BodyHold&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this == &other) return *this;
  // The held bytes go back before the other's are taken over, so none stay charged.
  give_back();
  budget_ = std::move(other.budget_);
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

bool BodyHold::grow(std::size_t bytes) {
  if (budget_ == nullptr) return true;
  if (!budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BodyHold::shrink(std::size_t bytes) {
  const std::size_t fewer = std::min(bytes, bytes_);
  if (budget_ == nullptr || fewer == 0) return;
  budget_->give_back(fewer);
  bytes_ -= fewer;
}

void BodyHold::give_back() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give_back(bytes_);
  budget_.reset();
  bytes_ = 0;
}

}  // namespace kestrova_srv::web_api::http
