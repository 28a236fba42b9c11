/*
 * Checks that per-channel window labels merge into one time-ordered list, rolled-over lists
 * included, and which list the merge takes its next label from.
 */
#include "velloc/export/window_labels.hpp"

#include <gtest/gtest.h>

namespace velloc::csv {
namespace window_labels_test {

using Lists = std::vector<std::vector<std::uint16_t>>;
using Labels = std::vector<std::uint16_t>;

// For {6,7,0} and {5,6,7}, label 6 still lies ahead in the straight list, so 5 goes first, then 6
// and 7 leave both lists together, and 0 comes last.
TEST(MergeWindowLabels, Cases) {
  struct Case {
    const char* name;
    Lists input;
    Labels expected;
  } cases[] = {
      {"no channels", {}, {}},
      {"only empty lists", {{}, {}}, {}},
      {"one list collapses direct repeats", {{3, 3, 4}}, {3, 4}},
      {"overlapping straight lists", {{2, 3, 4}, {3, 4, 5}}, {2, 3, 4, 5}},
      {"rolled-over lists alone", {{510, 511, 0, 1}, {511, 0, 1, 2}}, {510, 511, 0, 1, 2}},
      {"rollover starting inside a straight list waits", {{6, 7, 0}, {5, 6, 7}}, {5, 6, 7, 0}},
      {"a label that comes back stays twice", {{1, 2}, {2, 1}}, {1, 2, 1}},
      {"wrap-around event", {{6, 7, 0, 1}, {7, 0, 1, 2}, {0, 1, 2}}, {6, 7, 0, 1, 2}},
      {"empty channels are ignored", {{}, {4, 5}, {}}, {4, 5}},
      {"a flat list does not hold back a rollover when straight lists decide", {{7, 0}, {3, 4}, {7}}, {7, 0, 3, 4}},
      {"a later straight list holds a rollover back too", {{7, 0}, {1, 2}, {6, 7}}, {1, 2, 6, 7, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_window_labels(c.input), c.expected) << c.name;
}

// Both non-empty lists start at 3; the empty list at 0 is skipped and the earlier tie wins, giving
// 1.
TEST(CalculateFirstWindowIdx, TiesGoToTheFirstList) {
  Labels a{3, 4}, b{3, 5}, empty;
  std::vector<LabelList> lists{empty, a, b};
  EXPECT_EQ(calculate_first_window_idx(lists), 1u);
}

}  // namespace window_labels_test
}  // namespace velloc::csv
