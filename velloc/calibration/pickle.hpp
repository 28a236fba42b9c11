// A decoder for Python pickles (protocols 0 to 5) of calibration items. It
// recognises a closed set of value forms and checks each whole before making
// any of it:
// - plain values: None, bools, integers, floats, complex numbers, texts, byte
//   strings, bytearrays, lists, tuples, dicts, sets and frozensets, also in the
//   spellings of the older protocols (`copyreg`, `_codecs`, `__builtin__`);
// - `collections.OrderedDict`;
// - numpy arrays and scalars of plain numeric dtypes (bool, integers, floating
//   point, complex; either byte order), their data's length checked against
//   shape x itemsize;
// - `datetime` dates, times, datetimes and timedeltas, with `timezone` offsets.
// A global outside that table, or one called in any other way, is refused: no
// call an item names is ever made. The result is a tree of neutral values
// nested at most 64 levels (no cycle), made within the limits of pickle_bounds.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "velloc/calibration/buffer.hpp"
#include "velloc/calibration/pickle_bounds.hpp"
#include "velloc/error.hpp"
#include "velloc/event.hpp"

namespace velloc::calibration::pickle {

enum class Kind : std::uint8_t {
  None,
  Bool,
  Int,     // fits in 64 bits
  BigInt,  // beyond 64 bits: `real` holds its nearest double, `ref` its exact form (Document::big_int)
  Float,
  Text,   // UTF-8
  Bytes,  // byte strings, also the byte-string opcodes of old writers (kLegacyString)
  List,
  Tuple,
  Dict,
  Complex,      // Document::complex
  ByteArray,    // its bytes as a string
  Set,          // containers, like List
  FrozenSet,
  OrderedDict,  // a container of key, value, key, value, ... like Dict
  Array,        // Document::array: numpy ndarray
  Scalar,       // Document::array with no shape: numpy scalar
  Date,         // Document::temporal
  Time,
  DateTime,
  TimeDelta,
  TimeZone,
  // Only while decoding: a global of the table, and a numpy dtype before it is
  // part of an array or a scalar. Neither is ever part of a decoded value.
  Callable,
  DType,
};

// Set on a Bytes value made by the STRING opcodes of protocols 0 to 2, which
// Python 3 reads as ASCII text.
inline constexpr std::uint8_t kLegacyString = 1;
// Set on an Int or Float value held in more than one place (the memo, DUP, a
// form's copy): `ref` numbers it among the document's shared scalars, so that a
// reader makes one object of it, as it does of every indexed part.
inline constexpr std::uint8_t kSharedScalar = 2;
// Set on a Tuple that holds, itself or through tuples within it, a value the
// interpreter cannot hash. A tuple's items are fixed once it is made, so this
// is known then.
inline constexpr std::uint8_t kNoHash = 4;
// Set on Bytes made of a text (`_codecs.encode`): the interpreter gives its one
// shared object for a single byte so made, where it makes a new object for each
// byte string it reads, however short.
inline constexpr std::uint8_t kEncodedBytes = 8;

// Scalars are held inline (and numbered too once shared, kSharedScalar); texts,
// byte strings, containers and the other forms as an index into the `Document`,
// so a value reached twice through the memo stays one object.
struct Value {
  Kind kind = Kind::None;
  std::uint8_t flags = 0;
  std::uint32_t ref = 0;
  union {
    std::int64_t integer = 0;  // Int; Bool as 0 or 1; Callable: its row
    double real;               // Float, BigInt
  };

  bool is_container() const {
    return kind == Kind::List || kind == Kind::Tuple || kind == Kind::Dict || kind == Kind::Set ||
           kind == Kind::FrozenSet || kind == Kind::OrderedDict;
  }
  bool is_string() const { return kind == Kind::Text || kind == Kind::Bytes; }
  // Whether the interpreter can hash the value, as it does every key it sets
  // and element it adds, whether or not the item's value holds that container.
  bool has_hash() const {
    switch (kind) {
      case Kind::List:
      case Kind::Dict:
      case Kind::Set:
      case Kind::OrderedDict:
      case Kind::ByteArray:
      case Kind::Array:  // a numpy array, also one whose state has not come
        return false;
      case Kind::Tuple:
        return (flags & kNoHash) == 0;
      default:
        return true;
    }
  }
};

struct Container {
  Kind kind;
  std::uint32_t depth = 1;
  std::vector<Value> items;  // a Dict or OrderedDict holds key, value, key, value, ...
};

// An integer beyond 64 bits exactly: decimal digits (with sign) or the
// little-endian two's complement bytes of LONG1/LONG4.
struct BigInt {
  std::string digits;
  bool is_text = false;
};

struct Complex {
  double real = 0;
  double imag = 0;
};

// A plain numeric numpy dtype: kind 'b', 'i', 'u', 'f' or 'c', its item size
// and byte order '<', '>' or '|' (one-byte items).
struct NumericType {
  char kind = 'b';
  std::uint8_t size = 1;
  char order = '|';
};

// A numpy dtype part: numpy.dtype(*args), then given `state` when BUILD set one.
// A reader makes it so, once, and hands that object to numpy wherever the item
// does, so that what numpy makes of it is what it makes under pickle.loads.
struct NumpyDType {
  NumericType type;     // what the arguments and the state say, for the checks of arrays
  Value args;           // the Tuple of numpy.dtype's arguments
  Value state;          // the Tuple of its state, None without one
  bool copied = false;  // numpy.dtype(..., copy=True): a dtype of its own, not numpy's shared one
  bool taken = false;   // by an array or a scalar: a state set later would change what they are
};

// How numpy makes an array or a scalar of the item, from parts of the item.
enum class ArrayForm : std::uint8_t {
  FromBuffer,  // _frombuffer(buffer, dtype, shape, order): numpy's view of the buffer
  State,       // _reconstruct(ndarray, ...), then ndarray.__setstate__(state) of BUILD
  Scalar,      // numpy.core.multiarray.scalar(dtype, bytes)
};

struct Array {
  NumericType type;
  ArrayForm form = ArrayForm::State;
  // The Tuple numpy is given: the arguments of _frombuffer or scalar, or the state.
  Value parts;
  bool fortran = false;
  bool complete = false;  // an ndarray whose state (BUILD) has not come yet is not
  bool read_only = false;  // numpy's view of a bytes object, which cannot be written
  std::vector<std::uint64_t> shape;
  std::uint32_t data = 0;  // the string holding exactly shape x itemsize bytes
};

// Date: year, month, day. Time: hour, minute, second, microsecond. DateTime:
// year, month, day, hour, minute, second, microsecond. TimeDelta: days, seconds,
// microseconds. TimeZone: its offset as a TimeDelta's three fields.
struct Temporal {
  std::int64_t fields[7] = {};
  bool fold = false;
  // Time, DateTime: None or a TimeZone. TimeZone: its offset, the TimeDelta it
  // was made of, which the interpreter's timezone keeps as it is.
  Value zone;
  Value name;  // TimeZone: None or its Text name
};

// Byte strings of the item are views into the decoded item, which the
// document holds: a table's data is not copied before it is made.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  // A copy would view the bytes of the document it was copied from.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Value& root() const { return root_; }
  // The characters of a Text, Bytes or ByteArray value.
  std::string_view string(const Value& value) const { return strings_[value.ref]; }
  // The items of a container value.
  std::span<const Value> items(const Value& value) const { return containers_[value.ref].items; }
  const BigInt& big_int(const Value& value) const { return big_ints_[value.ref]; }
  const Complex& complex(const Value& value) const { return complexes_[value.ref]; }
  const Array& array(const Value& value) const { return arrays_[value.ref]; }
  std::string_view data(const Array& array) const { return strings_[array.data]; }
  const NumpyDType& dtype(const Value& value) const { return dtypes_[value.ref]; }
  const Temporal& temporal(const Value& value) const { return temporals_[value.ref]; }

  // How many of each indexed part there are: a reader that makes one object of
  // each part, once, keeps a slot per index.
  std::size_t string_count() const { return strings_.size(); }
  std::size_t container_count() const { return containers_.size(); }
  std::size_t array_count() const { return arrays_.size(); }
  std::size_t dtype_count() const { return dtypes_.size(); }
  std::size_t big_int_count() const { return big_ints_.size(); }
  std::size_t complex_count() const { return complexes_.size(); }
  std::size_t temporal_count() const { return temporals_.size(); }
  std::size_t shared_scalar_count() const { return shared_scalars_; }

 private:
  friend class Decoder;
  friend class Forms;
  // Numbers an inline scalar about to be held twice; other values are indexed already.
  void share(Value& v) {
    if ((v.kind != Kind::Int && v.kind != Kind::Float) || (v.flags & kSharedScalar) != 0) return;
    v.flags |= kSharedScalar;
    v.ref = shared_scalars_++;
  }
  void share_items(const Value& container) {
    for (Value& item : containers_[container.ref].items) share(item);
  }

  Value root_;
  Buffer input_;
  std::deque<std::string> made_;  // strings that forms made; a deque keeps them in place
  std::vector<std::string_view> strings_;
  std::vector<Container> containers_;
  std::vector<BigInt> big_ints_;
  std::vector<Complex> complexes_;
  std::vector<NumpyDType> dtypes_;
  std::vector<Array> arrays_;
  std::vector<Temporal> temporals_;
  std::uint32_t shared_scalars_ = 0;
};

// Decodes exactly one pickle that fills `data`: bytes after its STOP are an error.
// The document keeps the item: given by value it is moved in, not copied.
common::Result<Document, MiscDataError> decode(Buffer data, const Limits& limits = {});
common::Result<Document, MiscDataError> decode(Bytes data, const Limits& limits = {});

}  // namespace velloc::calibration::pickle
