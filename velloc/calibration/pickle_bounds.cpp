#include "velloc/calibration/pickle_bounds.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

namespace velloc::calibration::pickle {
namespace {

// What follows an opcode in the stream.
enum class Argument : std::uint8_t {
  None,
  Fixed1,
  Fixed2,
  Fixed4,
  Fixed8,
  Line,
  TwoLines,
  Counted1,
  Counted4,
  Counted4Signed,
  Counted8,
  Unknown,
};

Argument argument_of(std::uint8_t op) {
  switch (op) {
    case 'K': case 'q': case 'h': case 0x80: case 0x82:
      return Argument::Fixed1;
    case 'M': case 0x83:
      return Argument::Fixed2;
    case 'J': case 'r': case 'j': case 0x84:
      return Argument::Fixed4;
    case 'G': case 0x95:
      return Argument::Fixed8;
    case 'I': case 'L': case 'F': case 'V': case 'S': case 'p': case 'g': case 'P':
      return Argument::Line;
    case 'c': case 'i':
      return Argument::TwoLines;
    case 0x8a: case 0x8c: case 'U': case 'C':
      return Argument::Counted1;
    case 'X': case 'B':
      return Argument::Counted4;
    case 0x8b: case 'T':
      return Argument::Counted4Signed;
    case 0x8d: case 0x8e: case 0x96:
      return Argument::Counted8;
    case 'N': case 0x88: case 0x89: case ']': case '}': case ')': case 'l': case 'd': case 't': case 0x85:
    case 0x86: case 0x87: case 'a': case 'e': case 's': case 'u': case '(': case '0': case '1': case '2':
    case 0x94: case 'R': case 'b': case 'o': case 0x81: case 0x92: case 0x93: case 'Q': case 0x8f: case 0x90:
    case 0x91: case 0x97: case 0x98: case '.':
      return Argument::None;
    default:
      return Argument::Unknown;
  }
}

// Opcodes that make a container, a string or an object, or take a memo slot.
bool makes_object(std::uint8_t op) {
  switch (op) {
    case ']': case '}': case ')': case 'l': case 'd': case 't': case 0x85: case 0x86: case 0x87: case 0x8f:
    case 0x91: case 'R': case 'o': case 'i': case 0x81: case 0x92: case 'V': case 'S': case 0x8c: case 'X':
    case 0x8d: case 'T': case 'U': case 'C': case 'B': case 0x8e: case 0x96: case 'p': case 'q': case 'r':
    case 0x94:
      return true;
    default:
      return false;
  }
}

// Protocol, frame and stop make nothing.
bool makes_nothing(std::uint8_t op) { return op == 0x80 || op == 0x95 || op == '.'; }

class Scanner {
 public:
  Scanner(Bytes data, const Limits& limits) : data_(data), budget_(limits) {}

  common::Status<MiscDataError> run() {
    while (pos_ < data_.size()) {
      op_offset_ = pos_;
      const std::uint8_t op = data_[pos_++];
      if (op == '.') return {};
      if (auto over = budget_.count(op); !over.empty()) return fail(over);
      if (auto problem = skip_argument(op); !problem.empty()) return fail(problem);
    }
    op_offset_ = pos_;
    return fail("data truncated before STOP");
  }

 private:
  common::Err<MiscDataError> fail(const std::string& what) const {
    return common::Err{MiscDataError::serialization("pickle: " + what + " at offset " + std::to_string(op_offset_))};
  }

  std::size_t left() const { return data_.size() - pos_; }

  std::optional<std::uint64_t> take_le(std::size_t width) {
    if (width > left()) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    return v;
  }

  std::optional<std::string_view> take_line() {
    const auto* begin = data_.data() + pos_;
    const auto* nl = static_cast<const std::uint8_t*>(std::memchr(begin, '\n', left()));
    if (nl == nullptr) return std::nullopt;
    pos_ += static_cast<std::size_t>(nl - begin) + 1;
    return std::string_view(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(nl - begin));
  }

  std::string skip_counted(std::size_t width, bool signed_length) {
    const auto n = take_le(width);
    if (!n) return "data truncated";
    if (signed_length && (*n & 0x80000000u) != 0) return "negative byte count";
    if (*n > left()) return "data truncated: " + std::to_string(*n) + " bytes announced, " + std::to_string(left()) + " left";
    pos_ += static_cast<std::size_t>(*n);
    return {};
  }

  std::string check_memo(std::uint8_t op, std::uint64_t value) const {
    if (op != 'p' && op != 'q' && op != 'r') return {};
    return budget_.check_memo_index(value);
  }

  std::string skip_argument(std::uint8_t op) {
    static constexpr std::size_t kWidths[] = {0, 1, 2, 4, 8};
    const Argument argument = argument_of(op);
    switch (argument) {
      case Argument::None:
        return {};
      case Argument::Fixed1:
      case Argument::Fixed2:
      case Argument::Fixed4:
      case Argument::Fixed8: {
        const auto v = take_le(kWidths[static_cast<int>(argument)]);
        if (!v) return "data truncated";
        if (op == 0x95 && *v > left()) return "truncated frame";
        return check_memo(op, *v);
      }
      case Argument::Line:
      case Argument::TwoLines: {
        const auto line = take_line();
        if (!line || (argument == Argument::TwoLines && !take_line())) return "data truncated: line without end";
        if (op != 'p') return {};
        std::uint64_t index = 0;
        auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), index);
        if (ec != std::errc() || end != line->data() + line->size()) return "invalid memo index";
        return check_memo(op, index);
      }
      case Argument::Counted1:
        return skip_counted(1, false);
      case Argument::Counted4:
        return skip_counted(4, false);
      case Argument::Counted4Signed:
        return skip_counted(4, true);
      case Argument::Counted8:
        return skip_counted(8, false);
      case Argument::Unknown:
        break;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", op);
    return std::string("unknown opcode ") + hex;
  }

  Bytes data_;
  Budget budget_;
  std::size_t pos_ = 0;
  std::size_t op_offset_ = 0;
};

}  // namespace

std::string Budget::count(std::uint8_t op) {
  if (makes_nothing(op)) return {};
  if (++elements_ > limits_.max_elements) return "more than " + std::to_string(limits_.max_elements) + " elements";
  if (makes_object(op) && ++objects_ > limits_.max_objects)
    return "more than " + std::to_string(limits_.max_objects) + " objects (containers, strings, memo entries)";
  return {};
}

std::string Budget::check_memo_index(std::uint64_t index) const {
  if (index < limits_.max_objects) return {};
  return "memo index " + std::to_string(index) + " beyond the " + std::to_string(limits_.max_objects) +
         " entries an item may hold";
}

common::Status<MiscDataError> check_bounds(Bytes data, const Limits& limits) { return Scanner(data, limits).run(); }

}  // namespace velloc::calibration::pickle
