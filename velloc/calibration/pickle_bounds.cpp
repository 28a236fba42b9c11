#include "velloc/calibration/pickle_bounds.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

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

// Opcodes by the argument that follows them. A literal is split after each
// hexadecimal escape so that the next character is not read as a digit of it.
struct ArgumentRow {
  std::string_view opcodes;
  Argument argument;
};
constexpr ArgumentRow kArguments[] = {
    {"Kqh\x80\x82", Argument::Fixed1},
    {"M\x83", Argument::Fixed2},
    {"Jrj\x84", Argument::Fixed4},
    {"G\x95", Argument::Fixed8},
    {"ILFVSpgP", Argument::Line},
    {"ci", Argument::TwoLines},
    {"\x8a\x8c"
     "UC",
     Argument::Counted1},
    {"XB", Argument::Counted4},
    {"\x8b"
     "T",
     Argument::Counted4Signed},
    {"\x8d\x8e\x96", Argument::Counted8},
    {"N\x88\x89])}ldt\x85\x86\x87"
     "aesu(012\x94R"
     "bo\x81\x92\x93Q\x8f\x90\x91\x97\x98.",
     Argument::None},
};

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

bool among(std::string_view opcodes, std::uint8_t op) {
  return opcodes.find(static_cast<char>(op)) != std::string_view::npos;
}

Argument argument_of(std::uint8_t op) {
  for (const auto& row : kArguments)
    if (among(row.opcodes, op)) return row.argument;
  return Argument::Unknown;
}

class Scanner {
 public:
  Scanner(Bytes data, const Limits& limits) : data_(data), budget_(limits) {}

  common::Status<MiscDataError> run() {
    while (pos_ < data_.size()) {
      op_offset_ = pos_;
      const std::uint8_t op = data_[pos_++];
      if (op == '.') return {};
      if (auto over = budget_.count(op)) return fail(*over);
      if (auto problem = skip_argument(op)) return fail(*problem);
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

  std::optional<std::string> skip_counted(std::size_t width, bool signed_length) {
    const auto n = take_le(width);
    if (!n) return "data truncated";
    if (signed_length && (*n & 0x80000000u) != 0) return "negative byte count";
    if (*n > left())
      return "data truncated: " + std::to_string(*n) + " bytes announced, " + std::to_string(left()) + " left";
    pos_ += static_cast<std::size_t>(*n);
    return std::nullopt;
  }

  std::optional<std::string> check_memo(std::uint8_t op, std::uint64_t value) const {
    if (op != 'p' && op != 'q' && op != 'r') return std::nullopt;
    return budget_.check_memo_index(value);
  }

  // The problem with the opcode's argument, if any, once it is passed over.
  std::optional<std::string> skip_argument(std::uint8_t op) {
    static constexpr std::size_t kWidths[] = {0, 1, 2, 4, 8};
    const Argument argument = argument_of(op);
    switch (argument) {
      case Argument::None:
        return std::nullopt;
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
        if (op != 'p') return std::nullopt;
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

std::optional<std::string> Budget::count(std::uint8_t op) {
  if (among(kMakeNothing, op)) return std::nullopt;
  if (++elements_ > limits_.max_elements) return "more than " + std::to_string(limits_.max_elements) + " elements";
  if (among(kMakeObjects, op) && ++objects_ > limits_.max_objects)
    return "more than " + std::to_string(limits_.max_objects) + " objects (containers, strings, memo entries)";
  return std::nullopt;
}

std::optional<std::string> Budget::check_memo_index(std::uint64_t index) const {
  if (index < limits_.max_objects) return std::nullopt;
  return "memo index " + std::to_string(index) + " beyond the " + std::to_string(limits_.max_objects) +
         " entries an item may hold";
}

common::Status<MiscDataError> check_bounds(Bytes data, const Limits& limits) { return Scanner(data, limits).run(); }

}  // namespace velloc::calibration::pickle
