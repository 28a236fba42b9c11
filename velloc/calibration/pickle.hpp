// A decoder for Python pickles (protocols 0 to 5) that holds only plain data:
// None, bools, integers, floats, texts, byte strings, lists, tuples and dicts.
// It never looks up a global or builds an object of any other class: every
// opcode that would do so is refused, so decoding an untrusted item runs no
// code and allocates no more than the input and the limits (pickle_bounds.hpp) allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "velloc/calibration/pickle_bounds.hpp"
#include "velloc/error.hpp"
#include "velloc/event.hpp"

namespace velloc::calibration::pickle {

enum class Kind : std::uint8_t {
  None,
  Bool,
  Int,     // fits in 64 bits
  BigInt,  // beyond 64 bits: `real` holds its nearest double
  Float,
  Text,   // UTF-8
  Bytes,  // byte strings, also the byte-string opcodes of old writers
  List,
  Tuple,
  Dict,
};

// Scalars are held inline; texts, byte strings and containers as an index into
// the `Document`, so a container reached twice through the memo stays one object.
struct Value {
  Kind kind = Kind::None;
  union {
    std::int64_t integer = 0;  // Int; Bool as 0 or 1
    double real;               // Float, BigInt
    std::uint32_t ref;         // Text, Bytes, List, Tuple, Dict
  };

  bool is_container() const { return kind == Kind::List || kind == Kind::Tuple || kind == Kind::Dict; }
  bool is_string() const { return kind == Kind::Text || kind == Kind::Bytes; }
};

struct Container {
  Kind kind;
  std::uint32_t depth = 1;
  std::vector<Value> items;  // a Dict holds key, value, key, value, ...
};

class Document {
 public:
  const Value& root() const { return root_; }
  // The characters of a Text or Bytes value.
  std::string_view string(const Value& value) const { return strings_[value.ref]; }
  // The items of a List, Tuple or Dict value.
  std::span<const Value> items(const Value& value) const { return containers_[value.ref].items; }

 private:
  friend class Decoder;
  Value root_;
  std::vector<std::string> strings_;
  std::vector<Container> containers_;
};

// Decodes exactly one pickle that fills `data`: bytes after its STOP are an error.
common::Result<Document, MiscDataError> decode(Bytes data, const Limits& limits = {});

}  // namespace velloc::calibration::pickle
