#include "velloc/calibration/pickle_bounds.hpp"

#include <array>
#include <string_view>

namespace velloc::calibration::pickle {
namespace {

// Opcodes that make a container, a string or an object, or take a memo slot.
constexpr std::string_view kMakeObjects =
    "]})ldt\x85\x86\x87\x8f\x91R"
    "oi\x81\x92VS\x8c"
    "X\x8d"
    "TUCB\x8e\x96pqr\x94";
// Protocol, frame and stop; opcodes that move values already made into a
// container or set its state; those that drop values.
constexpr std::string_view kMakeNothing =
    "\x80\x95.aesu\x90"
    "b01";

enum Cost : std::uint8_t { kElement, kObject, kNothing };

// The cost of every opcode, looked up once per opcode of the item.
constexpr std::array<Cost, 256> kCosts = [] {
  std::array<Cost, 256> costs{};
  for (char op : kMakeObjects) costs[static_cast<std::uint8_t>(op)] = kObject;
  for (char op : kMakeNothing) costs[static_cast<std::uint8_t>(op)] = kNothing;
  return costs;
}();

}  // namespace

std::optional<std::string> Budget::count(std::uint8_t op) {
  const Cost cost = kCosts[op];
  if (cost == kNothing) return std::nullopt;
  if (++elements_ > limits_.max_elements) return "more than " + std::to_string(limits_.max_elements) + " elements";
  if (cost == kObject && ++objects_ > limits_.max_objects)
    return "more than " + std::to_string(limits_.max_objects) + " objects (containers, strings, memo entries)";
  return std::nullopt;
}

std::optional<std::string> Budget::check_memo_index(std::uint64_t index) const {
  if (index < limits_.max_objects) return std::nullopt;
  return "memo index " + std::to_string(index) + " beyond the " + std::to_string(limits_.max_objects) +
         " entries an item may hold";
}

std::optional<std::string> Budget::take_elements(std::size_t n) {
  if (n > limits_.max_elements - elements_) return "more than " + std::to_string(limits_.max_elements) + " elements";
  elements_ += n;
  return std::nullopt;
}

std::optional<std::string> Budget::take_bytes(std::size_t n) {
  if (n > limits_.max_made_bytes - bytes_)
    return "forms would make more than " + std::to_string(limits_.max_made_bytes) + " bytes";
  bytes_ += n;
  return std::nullopt;
}

}  // namespace velloc::calibration::pickle
