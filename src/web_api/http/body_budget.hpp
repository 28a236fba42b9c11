// The memory that request bodies read whole may hold at once, across every
// connection of a server. Each body has a limit of its own, but many clients
// sending large bodies at once would otherwise take as much memory as they
// send, and the board's road with it. A body held whole charges each piece of
// memory before it takes it, as its bytes arrive, and gives back what it no
// longer holds; one that finds the budget spent is refused (see
// BodyReader::charge).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace kestrova_srv::web_api::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total), available_(total) {}

  std::size_t total() const { return total_; }
  std::size_t available() const { return available_.load(std::memory_order_relaxed); }

 private:
  friend class BodyHold;
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes) { available_.fetch_add(bytes, std::memory_order_relaxed); }

  const std::size_t total_;
  std::atomic<std::size_t> available_;
};

// Bytes of a budget held by one body, given back when the hold goes. Default
// constructed it belongs to no budget, and any growth passes.
class BodyHold {
 public:
  BodyHold() = default;
  explicit BodyHold(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyHold(BodyHold&& other) noexcept;
  BodyHold& operator=(BodyHold&& other) noexcept;
  ~BodyHold() { give_back(); }

  bool bound() const { return budget_ != nullptr; }
  std::size_t bytes() const { return bytes_; }

  // `bytes` more; false, holding what it held, when fewer are left.
  bool grow(std::size_t bytes);
  // `bytes` fewer (at most what it holds) go back to the budget.
  void shrink(std::size_t bytes);

 private:
  void give_back();

  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace kestrova_srv::web_api::http
