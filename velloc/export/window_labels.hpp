// Merging the per-channel window labels of one event into one list in time
// order. Labels number windows of the board's circular buffer, so a list whose
// first label is greater than its last has rolled over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velloc::csv {

using LabelList = std::span<const std::uint16_t>;

// The position in `labels` of a non-empty list whose first label comes next in
// time. At least one list must be non-empty.
std::size_t calculate_first_window_idx(std::span<const LabelList> labels);

std::vector<std::uint16_t> merge_window_labels(const std::vector<std::vector<std::uint16_t>>& window_labels);

}  // namespace velloc::csv
