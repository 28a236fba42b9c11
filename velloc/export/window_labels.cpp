#include "velloc/export/window_labels.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace velloc::csv {
namespace {

enum class Shape { Empty, Rollover, Straight, Flat };

Shape shape_of(LabelList list) {
  if (list.empty()) return Shape::Empty;
  if (list.front() > list.back()) return Shape::Rollover;
  if (list.front() < list.back()) return Shape::Straight;
  return Shape::Flat;
}

bool contains(LabelList list, std::uint16_t label) { return std::find(list.begin(), list.end(), label) != list.end(); }

// Smallest first label among the lists `admit` accepts; ties go to the earliest.
template <class Admit>
std::optional<std::size_t> smallest_first(std::span<const LabelList> labels, Admit admit) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].empty() || !admit(i)) continue;
    if (!best || labels[i].front() < labels[*best].front()) best = i;
  }
  return best;
}

}  // namespace

std::size_t calculate_first_window_idx(std::span<const LabelList> labels) {
  bool any_rollover = false;
  bool any_straight = false;
  bool any_flat = false;
  for (LabelList list : labels) {
    Shape s = shape_of(list);
    any_rollover |= s == Shape::Rollover;
    any_straight |= s == Shape::Straight;
    any_flat |= s == Shape::Flat;
  }
  auto any_list = [](std::size_t) { return true; };
  if (!any_rollover) return smallest_first(labels, any_list).value_or(0);

  // A rolled-over list goes first unless its first label still lies ahead in a
  // list that has not rolled over: then that list's earlier labels come first.
  // The straight lists decide when there are any, the flat ones otherwise.
  const Shape deciding = any_straight ? Shape::Straight : Shape::Flat;
  auto rollover_candidate = [&](std::size_t i) {
    if (shape_of(labels[i]) != Shape::Rollover) return false;
    if (!any_straight && !any_flat) return true;
    for (LabelList other : labels)
      if (shape_of(other) == deciding && contains(other, labels[i].front())) return false;
    return true;
  };
  if (auto pick = smallest_first(labels, rollover_candidate)) return *pick;
  return smallest_first(labels, any_list).value_or(0);
}

std::vector<std::uint16_t> merge_window_labels(const std::vector<std::vector<std::uint16_t>>& window_labels) {
  // Views that lose their leading labels as the merge proceeds; no copies.
  std::vector<LabelList> remaining;
  std::size_t total = 0;
  for (const auto& list : window_labels) {
    if (list.empty()) continue;
    remaining.emplace_back(list);
    total += list.size();
  }
  std::vector<std::uint16_t> output;
  output.reserve(total);
  while (!remaining.empty()) {
    std::size_t topop = calculate_first_window_idx(remaining);
    std::uint16_t next = remaining[topop].front();
    if (output.empty() || output.back() != next) output.push_back(next);
    std::size_t kept = 0;
    for (LabelList list : remaining) {
      if (list.front() == next) list = list.subspan(1);
      if (!list.empty()) remaining[kept++] = list;
    }
    remaining.resize(kept);
  }
  return output;
}

}  // namespace velloc::csv
