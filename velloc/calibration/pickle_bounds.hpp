// The bound on what one stored item may make when it is decoded, and its
// accounting: the one decoder (pickle.hpp) of both the export and the Python
// reader keeps to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "velloc/error.hpp"
#include "velloc/event.hpp"

namespace velloc::calibration::pickle {

// A pedestal table of 128 channels x 512 windows x 32 samples (2^21 numbers, 2^16
// windows) fits twice over; past these an item is refused before it is built.
inline constexpr std::size_t kMaxElements = std::size_t{1} << 22;
inline constexpr std::size_t kMaxObjects = std::size_t{1} << 20;
// As many bytes as the decompressed item may hold (gzip.hpp).
inline constexpr std::size_t kMaxMadeBytes = std::size_t{64} << 20;

struct Limits {
  std::size_t max_depth = 64;
  // Values, marks and memo entries that opcodes make, over the whole decode:
  // this bounds the slots held whatever the input holds. Opcodes that only
  // move values into a container (APPEND, SETITEMS, ...) or drop them make none.
  std::size_t max_elements = kMaxElements;
  // Containers, strings, objects built by a call, and memo entries: what costs
  // more than a slot. Memo indices stay below it as well, since a reader may
  // make room for every slot below the highest one.
  std::size_t max_objects = kMaxObjects;
  // Bytes that the forms make beyond the item's own strings: byte strings
  // encoded from texts, copies into bytearrays and the data of numpy arrays,
  // counted for each time a form is made, so that one memoised string used
  // again and again is charged for every copy.
  std::size_t max_made_bytes = kMaxMadeBytes;
};

// Counts opcodes against the limits. Each check gives the text of the bound
// passed, or nothing while the item stays within them.
class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}

  std::optional<std::string> count(std::uint8_t op);
  std::optional<std::string> check_memo_index(std::uint64_t index) const;
  // Items that a form copies from a value already made (set of a list, ...).
  std::optional<std::string> take_elements(std::size_t n);
  std::optional<std::string> take_bytes(std::size_t n);

 private:
  Limits limits_;
  std::size_t elements_ = 0;
  std::size_t objects_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace velloc::calibration::pickle
