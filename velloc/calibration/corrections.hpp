// The corrections a reader wants applied to parsed events, and `Corrected`, a
// lazy adapter that corrects each event of a sequence as it is taken.
#pragma once

#include <iterator>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "velloc/acquisition/metadata.hpp"
#include "velloc/calibration/pedestals.hpp"
#include "velloc/error.hpp"
#include "velloc/event.hpp"

namespace velloc::calibration {

class Corrections {
 public:
  // Corrections under the acquisition's params with no pedestals: events pass unchanged.
  explicit Corrections(Params params) : params_(std::move(params)) {}

  // The same corrections with their pedestals replaced; nullopt removes them.
  Corrections pedestals(std::optional<Pedestals> pedestals) && {
    pedestals_ = std::move(pedestals);
    return std::move(*this);
  }

  const Params& params() const { return params_; }
  const std::optional<Pedestals>& pedestals() const { return pedestals_; }

  // Corrects one event in place; an event passes unchanged without pedestals.
  template <Event E>
  common::Status<CalibrationError> apply(E& event) const {
    if (!pedestals_) return {};
    return pedestals_->correct(event, params_);
  }

 private:
  Params params_;
  std::optional<Pedestals> pedestals_;
};

namespace detail {
template <class V>
inline constexpr bool kOwnsEvents = false;
template <class R>
inline constexpr bool kOwnsEvents<std::ranges::owning_view<R>> = true;
}  // namespace detail

// Takes events one at a time from a view, only as they are asked for, and
// yields each corrected, or the correction's error in place of an event that
// failed: a partly corrected event is never handed out, and a failure does not
// end the sequence. Events the adapter owns (an rvalue container handed over)
// are moved out; those of a caller's container are copied and stay untouched.
template <std::ranges::input_range V>
requires std::ranges::view<V> && Event<std::remove_cvref_t<std::ranges::range_reference_t<V>>>
class Corrected {
 public:
  using EventType = std::remove_cvref_t<std::ranges::range_reference_t<V>>;
  using Item = common::Result<EventType, CalibrationError>;

  Corrected(V iter, Corrections corrections) : iter_(std::move(iter)), corrections_(std::move(corrections)) {}

  // The next item, or nullopt once the wrapped events have ended.
  std::optional<Item> next() {
    if (!pos_) pos_.emplace(std::ranges::begin(iter_));
    if (*pos_ == std::ranges::end(iter_)) return std::nullopt;
    EventType event = take();
    ++*pos_;
    auto status = corrections_.apply(event);
    if (!status) return Item(common::Err{status.error()});
    return Item(std::move(event));
  }

  // Single-pass iteration for range-for: each increment takes the next item.
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    explicit iterator(Corrected* owner) : owner_(owner), item_(owner->next()) {}

    Item& operator*() const { return *item_; }
    iterator& operator++() {
      item_ = owner_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return !it.item_; }

   private:
    Corrected* owner_ = nullptr;
    mutable std::optional<Item> item_;
  };

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  EventType take() {
    if constexpr (detail::kOwnsEvents<V>)
      return std::move(**pos_);
    else
      return **pos_;
  }

  V iter_;
  Corrections corrections_;
  std::optional<std::ranges::iterator_t<V>> pos_;
};

// Wraps a range of parsed events; an rvalue range is taken over by the adapter.
template <std::ranges::viewable_range R>
auto corrected(R&& events, Corrections corrections) {
  using V = std::views::all_t<R>;
  return Corrected<V>(std::views::all(std::forward<R>(events)), std::move(corrections));
}

}  // namespace velloc::calibration
