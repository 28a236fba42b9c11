/*
 * Turns the globals and calls a pickle names into parts of the `Document`, refusing everything
 * outside one fixed table. The decoder resolves a name through `global()`, which gives a Callable
 * value holding its table row. `reduce()` then sends a call by that row to one `make_` function,
 * which checks the whole argument tuple, charges `budget_` for what it copies or makes, and
 * appends a new part to `doc_`. `build()` applies a BUILD state, either to a copied dtype before
 * any array or scalar takes it, or to an array that `_reconstruct` left pending; a second state on
 * either is refused.
 */
#include "velloc/calibration/pickle_forms.hpp"
#include "velloc/calibration/pickle_text.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <span>
#include <utility>

namespace velloc::calibration::pickle {
namespace {

// What `reduce` does for a table row. It switches on this, so two spellings of one global share
// one case.
enum class Call : std::uint8_t {
  Set,
  FrozenSet,
  Complex,
  Bytes,
  ByteArray,
  List,
  Dict,
  Encode,
  Reconstructor,
  OrderedDict,
  DType,
  NdArray,
  Reconstruct,
  Scalar,
  FromBuffer,
  Date,
  Time,
  DateTime,
  TimeDelta,
  TimeZone,
};

// One (module, name) pair an item may name, with the call `reduce` makes of it.
struct Row {
  std::string_view module;
  std::string_view name;
  Call call;
};

// Every global an item may name, in the spellings of every protocol and of the
// numpy releases that write them. The list and dict types are here only as
// arguments of copyreg._reconstructor; numpy.ndarray only as one of _reconstruct.
constexpr Row kTable[] = {
    {"builtins", "set", Call::Set},
    {"__builtin__", "set", Call::Set},
    {"builtins", "frozenset", Call::FrozenSet},
    {"__builtin__", "frozenset", Call::FrozenSet},
    {"builtins", "complex", Call::Complex},
    {"__builtin__", "complex", Call::Complex},
    {"builtins", "bytes", Call::Bytes},
    {"__builtin__", "bytes", Call::Bytes},
    {"builtins", "bytearray", Call::ByteArray},
    {"__builtin__", "bytearray", Call::ByteArray},
    {"builtins", "list", Call::List},
    {"__builtin__", "list", Call::List},
    {"builtins", "dict", Call::Dict},
    {"__builtin__", "dict", Call::Dict},
    {"_codecs", "encode", Call::Encode},
    {"copyreg", "_reconstructor", Call::Reconstructor},
    {"copy_reg", "_reconstructor", Call::Reconstructor},
    {"collections", "OrderedDict", Call::OrderedDict},
    {"numpy", "dtype", Call::DType},
    {"numpy", "ndarray", Call::NdArray},
    {"numpy.core.multiarray", "_reconstruct", Call::Reconstruct},
    {"numpy._core.multiarray", "_reconstruct", Call::Reconstruct},
    {"numpy.core.multiarray", "scalar", Call::Scalar},
    {"numpy._core.multiarray", "scalar", Call::Scalar},
    {"numpy.core.numeric", "_frombuffer", Call::FromBuffer},
    {"numpy._core.numeric", "_frombuffer", Call::FromBuffer},
    {"datetime", "date", Call::Date},
    {"datetime", "time", Call::Time},
    {"datetime", "datetime", Call::DateTime},
    {"datetime", "timedelta", Call::TimeDelta},
    {"datetime", "timezone", Call::TimeZone},
};

// The interpreter's unpickler reads the module names of Python 2 as those of
// Python 3 only in items below protocol 3, which Python 2 cannot write.
constexpr int kFirstProtocolOfNewNames = 3;

// These are the Python 2 spellings in the table; `global()` refuses them from protocol 3 on.
bool is_old_module_name(std::string_view module) { return module == "__builtin__" || module == "copy_reg"; }

// numpy's own limit on the dimensions of an array.
constexpr std::size_t kMaxDimensions = 32;

// Precondition: `v` is a Callable whose `integer` is a row of `kTable`, as `global()` makes it;
// any other value would index outside the table.
Call call_of(const Value& v) { return kTable[v.integer].call; }
bool is_call(const Value& v, Call call) { return v.kind == Kind::Callable && call_of(v) == call; }
bool is_sequence(const Value& v) { return v.kind == Kind::List || v.kind == Kind::Tuple; }
// A Bool is stored as 0 or 1 in `integer`, so True passes wherever an integer is taken, as it does
// in Python.
bool is_integer(const Value& v) { return v.kind == Kind::Int || v.kind == Kind::Bool; }

// Builds the message for a shape of call or state that no form accepts.
std::string refused(std::string_view what) { return std::string(what) + " is not one of the decoded forms"; }

// The encodings under which `_codecs.encode` maps each code point below 256 to one byte.
bool is_latin1(std::string_view encoding) {
  // The comparison is exact, so "LATIN1" or "Latin-1" are refused.
  for (std::string_view name : {"latin1", "latin-1", "latin_1", "iso-8859-1", "iso8859-1", "l1"})
    if (encoding == name) return true;
  return false;
}

// Converts an Int or Bool to a double, which rounds above 2^53. A BigInt, Text or any other kind
// gives nothing, and the caller refuses it.
std::optional<double> real_of(const Value& v) {
  if (v.kind == Kind::Float) return v.real;
  if (is_integer(v)) return static_cast<double>(v.integer);
  return std::nullopt;
}

// "f4", "i2", "b1", "c16": a kind of plain numbers and an item size numpy has.
std::optional<NumericType> numeric_type(std::string_view text) {
  // A type code needs at least a kind letter and one size digit, so "f" alone is refused.
  if (text.size() < 2) return std::nullopt;
  NumericType t;
  t.kind = text[0];
  unsigned size = 0;
  // The rest must parse completely as a decimal size. "f4x" leaves `end` short of the text's end
  // and is refused.
  auto [end, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The item sizes numpy has for each kind, with 0 filling unused slots. "c16" matches 'c' and 16;
  // "i3" matches no size of 'i' and is refused.
  static constexpr std::pair<char, std::array<unsigned, 4>> kSizes[] = {
      {'b', {1, 0, 0, 0}}, {'i', {1, 2, 4, 8}}, {'u', {1, 2, 4, 8}}, {'f', {2, 4, 8, 16}}, {'c', {8, 16, 32, 0}}};
  for (const auto& [kind, sizes] : kSizes) {
    if (kind != t.kind) continue;
    for (unsigned s : sizes)
      if (s != 0 && s == size) {
        t.size = static_cast<std::uint8_t>(size);
        // A one-byte item has no byte order. Any other size takes the host's order, because the
        // code carries no prefix; `build_dtype` may replace it. For example, "i2" on a
        // little-endian host gives '<'.
        t.order = size == 1 ? '|' : (std::endian::native == std::endian::little ? '<' : '>');
        return t;
      }
  }
  return std::nullopt;
}

// Reads up to 8 bytes, most significant first. The bytes 01 02 give 258. Callers pass 2 or 3
// bytes.
std::uint64_t big_endian(std::string_view b) {
  std::uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

}  // namespace

// Gives "module.name" of a Callable's row, for error messages.
std::string Forms::name_of(const Value& callable) {
  const Row& row = kTable[callable.integer];
  return std::string(row.module) + "." + std::string(row.name);
}

// Resolves GLOBAL or STACK_GLOBAL to a Callable value whose `integer` is the table row. Only an
// exact match of both module and name is found, by a linear scan of the table.
common::Result<Value, std::string> Forms::global(std::string_view module, std::string_view name,
                                                 int protocol) const {
  // From protocol 3 on, `__builtin__` and `copy_reg` are refused before the lookup, even though
  // both are in the table.
  if (protocol >= kFirstProtocolOfNewNames && is_old_module_name(module))
    return common::Err{"global " + std::string(module) + "." + std::string(name) + " of protocol " +
                       std::to_string(protocol) + ": the old module names are read only below protocol " +
                       std::to_string(kFirstProtocolOfNewNames)};
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (kTable[i].module != module || kTable[i].name != name) continue;
    Value v;
    v.kind = Kind::Callable;
    v.integer = static_cast<std::int64_t>(i);
    return v;
  }
  // Every name not in the table ends here, so no other global ever becomes a value.
  return common::Err{"global " + std::string(module) + "." + std::string(name) +
                     " is forbidden: only plain values, collections.OrderedDict, numpy arrays and scalars of "
                     "numeric dtypes and datetime values are decoded"};
}

// Handles REDUCE: the callable must be a table global and its arguments a Tuple. On failure, the
// reason a `make_` function gives is appended to one common refusal message.
common::Result<Value, std::string> Forms::reduce(const Value& callable, const Value& args_value) {
  if (callable.kind != Kind::Callable) return common::Err{refused("a call of something that is not a global")};
  if (args_value.kind != Kind::Tuple) return common::Err{"the arguments of " + name_of(callable) + " are not a tuple"};
  const std::span<const Value> args = doc_.items(args_value);
  // Starts as an error with an empty reason. Rows that `break` without making anything (bytes with
  // arguments, list, dict, ndarray) therefore fall through to the plain refusal.
  Made made = common::Err{std::string()};
  switch (call_of(callable)) {
    case Call::Set:
      made = make_set(Kind::Set, args);
      break;
    case Call::FrozenSet:
      made = make_set(Kind::FrozenSet, args);
      break;
    case Call::Complex:
      made = make_complex(args);
      break;
    case Call::Bytes:
      // Only `bytes()` with no arguments is made, and it gives an empty Bytes. Any argument is
      // refused.
      if (args.empty()) return add_string(Kind::Bytes, {});
      break;
    case Call::ByteArray:
      made = make_bytearray(args);
      break;
    case Call::Encode:
      made = make_encoded(args);
      break;
    case Call::Reconstructor:
      made = make_copy(args);
      break;
    case Call::OrderedDict:
      made = make_ordered_dict(args);
      break;
    case Call::DType:
      made = make_dtype(args_value);
      break;
    case Call::Reconstruct:
      made = make_pending_array(args);
      break;
    case Call::Scalar:
      made = make_scalar(args_value);
      break;
    case Call::FromBuffer:
      made = make_from_buffer(args_value);
      break;
    case Call::Date:
      made = make_date(Kind::Date, args);
      break;
    case Call::Time:
      made = make_date(Kind::Time, args);
      break;
    case Call::DateTime:
      made = make_date(Kind::DateTime, args);
      break;
    case Call::TimeDelta:
      made = make_timedelta(args);
      break;
    case Call::TimeZone:
      made = make_timezone(args);
      break;
    // `list`, `dict` and `ndarray` are valid only as arguments of `_reconstructor` and
    // `_reconstruct`; calling them directly is refused.
    case Call::List:
    case Call::Dict:
    case Call::NdArray:
      break;
  }
  // A successful form is returned unchanged. An empty reason adds nothing after the message, and
  // any other reason follows a colon.
  if (made) return made;
  const std::string why = made.error();
  return common::Err{"call of " + name_of(callable) + " with " + std::to_string(args.size()) +
                     " arguments is not one of the decoded forms" + (why.empty() ? "" : ": " + why)};
}

// Handles BUILD, which needs a Tuple state. Only a dtype, or an array whose `complete` is still
// false, accepts one. `build_array` sets `complete`, so a second BUILD on the same array is
// refused here.
std::optional<std::string> Forms::build(const Value& target, const Value& state) {
  if (state.kind != Kind::Tuple) return refused("a state that is not a tuple");
  if (target.kind == Kind::DType) return build_dtype(target, state);
  if (target.kind == Kind::Array && !doc_.arrays_[target.ref].complete) return build_array(target, state);
  return refused("a state set on something other than a new numpy dtype or array");
}

// `set()` or `set(seq)` from a List or Tuple. It also serves frozenset through `kind`.
Forms::Made Forms::make_set(Kind kind, std::span<const Value> args) {
  if (args.empty()) return add_container(kind, {});
  if (args.size() != 1 || !is_sequence(args[0])) return common::Err{std::string("expected a list of items")};
  // The items will be held both in the source sequence and in the new set. Their Int and Float
  // items are numbered as shared first, so each copy carries the same `ref`.
  doc_.share_items(args[0]);
  const auto items = doc_.items(args[0]);
  // Python hashes each element it adds. A list, dict or unhashable tuple among the items therefore
  // refuses the whole set.
  if (!all_have_hash(items)) return common::Err{std::string(kNoHashKey)};
  // Copying n items charges n elements, even though no opcode made them.
  if (auto over = budget_.take_elements(items.size())) return common::Err{*over};
  return add_container(kind, {items.begin(), items.end()});
}

// `complex(re)` or `complex(re, im)`. Integers become doubles, and `im` defaults to 0. No
// argument, or more than two, gets the plain refusal.
Forms::Made Forms::make_complex(std::span<const Value> args) {
  if (args.empty() || args.size() > 2) return common::Err{std::string()};
  const auto real = real_of(args[0]);
  const auto imag = args.size() == 2 ? real_of(args[1]) : std::optional<double>(0.0);
  if (!real || !imag) return common::Err{std::string("expected numbers")};
  doc_.complexes_.push_back({*real, *imag});
  Value v;
  v.kind = Kind::Complex;
  v.ref = static_cast<std::uint32_t>(doc_.complexes_.size() - 1);
  return v;
}

// `bytearray()` is empty. `bytearray(b)` copies a modern byte string and charges the copy's length
// as made bytes. Anything else must be a text and its encoding.
Forms::Made Forms::make_bytearray(std::span<const Value> args) {
  if (args.empty()) return add_string(Kind::ByteArray, {});
  // A byte string of the old protocols is text to the interpreter, which
  // bytearray() takes only with an encoding.
  if (args.size() == 1 && args[0].kind == Kind::Bytes && (args[0].flags & kLegacyString) == 0) {
    const std::string_view source = doc_.string(args[0]);
    if (auto over = budget_.take_bytes(source.size())) return common::Err{*over};
    return add_string(Kind::ByteArray, std::string(source));
  }
  // The encoded string that `make_encoded` adds is reused as the bytearray's own string; only the
  // kind changes.
  auto encoded = make_encoded(args);
  if (!encoded) return encoded;
  Value v = *encoded;
  v.kind = Kind::ByteArray;
  // `kEncodedBytes` marks a bytes object the interpreter may share. A bytearray is always a new
  // object, so the flag is dropped.
  v.flags = 0;
  return v;
}

// `_codecs.encode(text, "latin1")`, as writers below protocol 3 spell bytes. Each code point below
// 256 becomes one byte, and the result is charged to made bytes.
Forms::Made Forms::make_encoded(std::span<const Value> args) {
  if (args.size() != 2 || args[0].kind != Kind::Text || args[1].kind != Kind::Text ||
      !is_latin1(doc_.string(args[1])))
    return common::Err{std::string("expected a text and the latin-1 encoding")};
  auto bytes = latin1_bytes(doc_.string(args[0]));
  if (!bytes) return common::Err{std::string("a character beyond latin-1")};
  if (auto over = budget_.take_bytes(bytes->size())) return common::Err{*over};
  Value v = add_string(Kind::Bytes, std::move(*bytes));
  v.flags = kEncodedBytes;
  return v;
}

// copyreg._reconstructor(list, list, items) and (dict, dict, items) of old
// writers: a copy of a list or a dict.
Forms::Made Forms::make_copy(std::span<const Value> args) {
  if (args.size() != 3 || args[0].kind != Kind::Callable || args[1].kind != Kind::Callable ||
      call_of(args[0]) != call_of(args[1]))
    return common::Err{std::string("expected list or dict twice and its items")};
  const bool list = call_of(args[0]) == Call::List && args[2].kind == Kind::List;
  const bool dict = call_of(args[0]) == Call::Dict && args[2].kind == Kind::Dict;
  if (!list && !dict) return common::Err{std::string("expected list or dict twice and its items")};
  doc_.share_items(args[2]);
  const auto items = doc_.items(args[2]);
  if (auto over = budget_.take_elements(items.size())) return common::Err{*over};
  return add_container(args[2].kind, {items.begin(), items.end()});
}

// OrderedDict() whose items SETITEMS adds, or OrderedDict(pairs) of old writers.
Forms::Made Forms::make_ordered_dict(std::span<const Value> args) {
  if (args.empty()) return add_container(Kind::OrderedDict, {});
  if (args.size() != 1 || !is_sequence(args[0])) return common::Err{std::string("expected a list of pairs")};
  const auto pairs = doc_.items(args[0]);
  // Two elements per pair are charged before any pair is checked. A refused pair fails the whole
  // call anyway.
  if (auto over = budget_.take_elements(2 * pairs.size())) return common::Err{*over};
  std::vector<Value> items;
  items.reserve(2 * pairs.size());
  for (const Value& pair : pairs) {
    if (!is_sequence(pair) || doc_.items(pair).size() != 2) return common::Err{std::string("expected pairs")};
    // The key must hash, as Python's dict insertion requires. The value may be anything.
    if (!doc_.items(pair)[0].has_hash()) return common::Err{std::string(kNoHashKey)};
    doc_.share_items(pair);
    items.insert(items.end(), doc_.items(pair).begin(), doc_.items(pair).end());
  }
  return add_container(Kind::OrderedDict, std::move(items));
}

// `numpy.dtype(code[, align[, copy]])`, with each flag 0 or 1 (False or True). For example,
// `("f8", 0, 1)` gives kind 'f', size 8 and `copied` true. Only a copied dtype later accepts a
// BUILD state.
Forms::Made Forms::make_dtype(const Value& args_value) {
  const std::span<const Value> args = doc_.items(args_value);
  if (args.empty() || args.size() > 3 || args[0].kind != Kind::Text) return common::Err{std::string()};
  for (const Value& flag : args.subspan(1))
    if (!is_integer(flag) || flag.integer < 0 || flag.integer > 1) return common::Err{std::string("expected flags")};
  auto type = numeric_type(doc_.string(args[0]));
  // Only the first 32 characters of the rejected code go into the message.
  if (!type) return common::Err{"dtype \"" + std::string(doc_.string(args[0]).substr(0, 32)) + "\" is not a plain number"};
  NumpyDType dtype;
  dtype.type = *type;
  dtype.args = args_value;
  dtype.copied = args.size() == 3 && args[2].integer == 1;
  doc_.dtypes_.push_back(dtype);
  Value v;
  v.kind = Kind::DType;
  v.ref = static_cast<std::uint32_t>(doc_.dtypes_.size() - 1);
  return v;
}

// _reconstruct(ndarray, (0,), b'b'): an array that only its BUILD state makes.
// numpy makes the array of that shape and type first, so they are taken only
// as numpy writes them: another type code it may refuse, a shape it would
// allocate.
Forms::Made Forms::make_pending_array(std::span<const Value> args) {
  if (args.size() != 3 || !is_call(args[0], Call::NdArray) || args[1].kind != Kind::Tuple || !args[2].is_string())
    return common::Err{std::string("expected numpy.ndarray, a shape and a type code")};
  const auto shape = doc_.items(args[1]);
  if (shape.size() != 1 || shape[0].kind != Kind::Int || shape[0].integer != 0 || doc_.string(args[2]) != "b")
    return common::Err{std::string("expected numpy.ndarray, (0,) and b'b', as numpy writes them")};
  return add_array(Array{}, Kind::Array);
}

// `scalar(dtype, bytes)`: the bytes must be exactly one item long, so an "f8" dtype needs 8 bytes.
// The scalar views that byte string through `data`.
Forms::Made Forms::make_scalar(const Value& args_value) {
  const std::span<const Value> args = doc_.items(args_value);
  if (args.size() != 2 || args[0].kind != Kind::DType || args[1].kind != Kind::Bytes)
    return common::Err{std::string("expected a numeric dtype and its bytes")};
  Array a;
  // This marks the dtype as taken, so a BUILD state after this point is refused.
  a.type = take_dtype(args[0]);
  if (doc_.string(args[1]).size() != a.type.size) return common::Err{std::string("bytes of another size than the dtype")};
  a.form = ArrayForm::Scalar;
  a.parts = args_value;
  a.complete = true;
  a.data = args[1].ref;
  return add_array(std::move(a), Kind::Scalar);
}

// _frombuffer(data, dtype, shape, order) of protocol 5: numpy's view of the
// data, read-only when the data is bytes. The byte strings of the old
// protocols are text to the interpreter, and no buffer.
Forms::Made Forms::make_from_buffer(const Value& args_value) {
  const std::span<const Value> args = doc_.items(args_value);
  // The buffer must be a modern Bytes or a ByteArray, and exactly four arguments must be given.
  const bool buffer = (args.size() == 4 && args[0].kind == Kind::Bytes && (args[0].flags & kLegacyString) == 0) ||
                      (args.size() == 4 && args[0].kind == Kind::ByteArray);
  if (!buffer || args[1].kind != Kind::DType || args[3].kind != Kind::Text)
    return common::Err{std::string("expected bytes, a numeric dtype, a shape and an order")};
  const std::string_view order = doc_.string(args[3]);
  if (order != "C" && order != "F") return common::Err{std::string("expected order C or F")};
  Array a;
  a.type = take_dtype(args[1]);
  a.fortran = order == "F";
  // The shape must account for every byte of the buffer; `shape_of` checks `itemsize x product`
  // against the length.
  auto shape = shape_of(args[2], a.type.size, doc_.string(args[0]).size());
  if (!shape) return common::Err{std::move(shape).error()};
  if (auto over = budget_.take_bytes(doc_.string(args[0]).size())) return common::Err{*over};
  a.shape = std::move(*shape);
  a.data = args[0].ref;
  // numpy's view of an immutable bytes object is read-only. The view of a bytearray can be
  // written.
  a.read_only = args[0].kind == Kind::Bytes;
  a.form = ArrayForm::FromBuffer;
  a.parts = args_value;
  a.complete = true;
  return add_array(std::move(a), Kind::Array);
}

// The fixed-size byte states of date (4), time (6) and datetime (10), the
// latter two with an optional timezone.
Forms::Made Forms::make_date(Kind kind, std::span<const Value> args) {
  const std::size_t size = kind == Kind::Date ? 4 : kind == Kind::Time ? 6 : 10;
  // A date takes only its state; time and datetime may add a tzinfo argument.
  const std::size_t most = kind == Kind::Date ? 1 : 2;
  if (args.empty() || args.size() > most || args[0].kind != Kind::Bytes || doc_.string(args[0]).size() != size)
    return common::Err{"expected its state of " + std::to_string(size) + " bytes"};
  if (args.size() == 2 && args[1].kind != Kind::None && args[1].kind != Kind::TimeZone)
    return common::Err{std::string("expected a datetime.timezone")};
  const std::string_view b = doc_.string(args[0]);
  Temporal t;
  std::size_t at = 0;
  if (kind != Kind::Time) {
    t.fields[0] = static_cast<std::int64_t>(big_endian(b.substr(0, 2)));
    // A datetime keeps its fold in the month's high bit; a date has none.
    t.fold = kind == Kind::DateTime && (static_cast<unsigned char>(b[2]) & 0x80) != 0;
    // A set high bit would be a fold, which a date does not have, so it is refused rather than
    // masked.
    if (kind == Kind::Date && (static_cast<unsigned char>(b[2]) & 0x80) != 0)
      return common::Err{std::string("a month out of range")};
    t.fields[1] = static_cast<unsigned char>(b[2]) & 0x7F;
    t.fields[2] = static_cast<unsigned char>(b[3]);
    // The month is checked after the fold bit is masked off; only 1 to 12 pass.
    if (t.fields[1] < 1 || t.fields[1] > 12) return common::Err{std::string("a month out of range")};
    at = 3;
  }
  if (kind != Kind::Date) {
    // The time bytes start at 0 for a Time and at 4 for a DateTime. `at` places hour, minute,
    // second and microsecond after the date fields, if there are any.
    const std::string_view c = b.substr(kind == Kind::Time ? 0 : 4);
    // A time keeps its fold in the hour's high bit; a datetime's hour has none.
    const unsigned char hour = static_cast<unsigned char>(c[0]);
    if (kind == Kind::Time) t.fold = (hour & 0x80) != 0;
    // Only a Time's hour is masked, so a DateTime hour byte of 128 or more fails the range check
    // below.
    t.fields[at] = kind == Kind::Time ? hour & 0x7F : hour;
    t.fields[at + 1] = static_cast<unsigned char>(c[1]);
    t.fields[at + 2] = static_cast<unsigned char>(c[2]);
    t.fields[at + 3] = static_cast<std::int64_t>(big_endian(c.substr(3, 3)));
    if (t.fields[at] > 23) return common::Err{std::string("an hour out of range")};
  }
  // Without a second argument, `zone` stays the default None value.
  if (args.size() == 2) t.zone = args[1];
  return add_temporal(kind, t);
}

// timedelta(days, seconds, microseconds) normalises its fields, as exact
// integers, to days within the range of timedelta, seconds of a day and
// microseconds of a second; 128 bits hold the sum of any three 64-bit fields.
Forms::Made Forms::make_timedelta(std::span<const Value> args) {
  if (args.size() != 3) return common::Err{std::string()};
  constexpr __int128 kSecond = 1'000'000;
  constexpr __int128 kDay = 86'400 * kSecond;
  constexpr __int128 kMaxDays = 999'999'999;
  const __int128 scale[] = {kDay, kSecond, 1};
  __int128 total = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (args[i].kind != Kind::Int) return common::Err{std::string("expected days, seconds and microseconds")};
    // Each product is at most about 8.6e10 x 9.2e18, far inside the range of 128 bits.
    total += scale[i] * args[i].integer;
  }
  __int128 days = total / kDay;
  __int128 rest = total % kDay;
  // C++ division truncates toward zero. This step moves to the floor so that `rest` lies in [0,
  // kDay).
  if (rest < 0) days -= 1, rest += kDay;
  // The days must stay within plus or minus 999,999,999, the range that timedelta allows.
  if (days > kMaxDays || days < -kMaxDays) return common::Err{std::string("days out of range")};
  Temporal t;
  t.fields[0] = static_cast<std::int64_t>(days);
  t.fields[1] = static_cast<std::int64_t>(rest / kSecond);
  t.fields[2] = static_cast<std::int64_t>(rest % kSecond);
  return add_temporal(Kind::TimeDelta, t);
}

// `timezone(offset[, name])`: the offset must be a TimeDelta, and the name must be Text.
Forms::Made Forms::make_timezone(std::span<const Value> args) {
  if (args.empty() || args.size() > 2 || args[0].kind != Kind::TimeDelta ||
      (args.size() == 2 && args[1].kind != Kind::Text))
    return common::Err{std::string("expected a timedelta and a name")};
  Temporal t = doc_.temporals_[args[0].ref];
  // Its fields are normalised: days, then seconds and microseconds of a day.
  const bool within_a_day = t.fields[0] == 0 || (t.fields[0] == -1 && (t.fields[1] != 0 || t.fields[2] != 0));
  if (!within_a_day) return common::Err{std::string("an offset not strictly within a day either way")};
  // `zone` keeps the TimeDelta value itself, alongside its copied fields.
  t.zone = args[0];
  if (args.size() == 2) t.name = args[1];
  return add_temporal(Kind::TimeZone, t);
}

// (3, byte order, None, None, None, -1, -1, 0): the state numpy writes for a
// dtype without fields, subarray or metadata; version 4 adds None metadata.
std::optional<std::string> Forms::build_dtype(const Value& target, const Value& state_value) {
  NumpyDType& dtype = doc_.dtypes_[target.ref];
  // An array or scalar already holds the type as it was, which would differ from the dtype after
  // this state.
  if (dtype.taken) return std::string("a numpy dtype given a state after an array or a scalar took it");
  if (!dtype.copied) return std::string("a state set on numpy's own dtype, not on a copy of it");
  const std::span<const Value> state = doc_.items(state_value);
  const bool shaped = (state.size() == 8 && state[0].kind == Kind::Int && state[0].integer == 3) ||
                      (state.size() == 9 && state[0].kind == Kind::Int && state[0].integer == 4 &&
                       state[8].kind == Kind::None);
  if (!shaped || state[1].kind != Kind::Text)
    return "numpy dtype state is not one of the decoded forms: expected version 3 or 4 of 8 or 9 items";
  for (std::size_t i = 2; i < 5; ++i)
    if (state[i].kind != Kind::None)
      return std::string("numpy dtype state with fields or a subarray is not one of the decoded forms");
  if (state[5].kind != Kind::Int || state[5].integer != -1 || state[6].kind != Kind::Int ||
      state[6].integer != -1 || state[7].kind != Kind::Int || state[7].integer != 0)
    return std::string("numpy dtype state with an item size, alignment or flags of its own is not decoded");
  NumericType& type = dtype.type;
  const std::string_view order = doc_.string(state[1]);
  if (order.size() != 1 || std::string_view("<>=|").find(order[0]) == std::string_view::npos)
    return std::string("numpy dtype byte order is not one of < > = |");
  // A multi-byte item needs a real byte order, so '|' is refused for it.
  if (type.size > 1 && order[0] == '|') return std::string("numpy dtype byte order | for items of more than one byte");
  if (type.size > 1 && order[0] != '=') type.order = order[0];
  dtype.state = state_value;
  return std::nullopt;
}

// (version, shape, dtype, is_fortran, data) of numpy's ndarray.__reduce__; old
// writers leave out the version.
std::optional<std::string> Forms::build_array(const Value& target, const Value& state_value) {
  std::span<const Value> state = doc_.items(state_value);
  if (state.size() == 5 && (!is_integer(state[0]) || state[0].integer < 0 || state[0].integer > 1))
    return std::string("numpy array state of a version other than 0 or 1");
  if (state.size() == 5) state = state.subspan(1);
  if (state.size() != 4 || state[0].kind != Kind::Tuple || state[1].kind != Kind::DType || !is_integer(state[2]) ||
      state[3].kind != Kind::Bytes)
    return std::string("numpy array state is not one of the decoded forms: expected a shape, a numeric dtype, "
                       "the order and the data's bytes");
  // numpy reads the flag as a C int.
  if (state[2].integer < std::numeric_limits<int>::min() || state[2].integer > std::numeric_limits<int>::max())
    return std::string("numpy array state whose order flag is past a C int");
  Array& a = doc_.arrays_[target.ref];
  // The type is read without taking the dtype. A refused shape or an over-budget copy therefore
  // leaves both the dtype and the array as they were.
  const NumericType type = doc_.dtypes_[state[1].ref].type;
  auto shape = shape_of(state[0], type.size, doc_.string(state[3]).size());
  if (!shape) return std::move(shape).error();
  // The data is charged as made bytes each time a state is applied, even when the same memoised
  // string is reused.
  if (auto over = budget_.take_bytes(doc_.string(state[3]).size())) return over;
  a.type = take_dtype(state[1]);
  a.form = ArrayForm::State;
  a.parts = state_value;
  a.fortran = state[2].integer != 0;
  a.shape = std::move(*shape);
  a.data = state[3].ref;
  a.complete = true;
  return std::nullopt;
}

// With itemsize 8 and shape (3, 4), the product is 96, so the data must be exactly 96 bytes. With
// shape (0, 5) the product is still checked and becomes 40, but the data must be 0 bytes.
common::Result<std::vector<std::uint64_t>, std::string> Forms::shape_of(const Value& tuple, std::size_t itemsize,
                                                                        std::size_t length) const {
  if (tuple.kind != Kind::Tuple) return common::Err{std::string("numpy array shape is not a tuple")};
  const auto dims = doc_.items(tuple);
  if (dims.size() > kMaxDimensions)
    return common::Err{"numpy array of more than " + std::to_string(kMaxDimensions) + " dimensions"};
  std::vector<std::uint64_t> shape;
  // The product of the sizes other than 0, checked for overflow: numpy refuses
  // such a shape even when another size is 0.
  std::uint64_t product = itemsize;
  bool empty = false;
  for (const Value& d : dims) {
    if (d.kind != Kind::Int || d.integer < 0) return common::Err{std::string("numpy array shape of other than sizes")};
    const auto n = static_cast<std::uint64_t>(d.integer);
    shape.push_back(n);
    if (n == 0) {
      empty = true;
      continue;
    }
    // The product is capped at 2^62 as well as checked for 64-bit overflow.
    if (__builtin_mul_overflow(product, n, &product) || product > (std::uint64_t{1} << 62))
      return common::Err{std::string("numpy array shape too large")};
  }
  // Any zero dimension makes the array hold no bytes, whatever the other sizes are.
  const std::uint64_t bytes = empty ? 0 : product;
  if (bytes != length)
    return common::Err{"numpy array data of " + std::to_string(length) + " bytes for a shape that needs " +
                       std::to_string(bytes)};
  return shape;
}

// Marks the dtype as used by an array or scalar, so a later BUILD is refused, and returns a copy
// of its type.
NumericType Forms::take_dtype(const Value& dtype) {
  doc_.dtypes_[dtype.ref].taken = true;
  return doc_.dtypes_[dtype.ref].type;
}

// A deque does not move its elements when it grows, so the view pushed into `strings_` stays valid
// as more strings are added.
Value Forms::add_string(Kind kind, std::string s) {
  doc_.made_.push_back(std::move(s));
  doc_.strings_.push_back(doc_.made_.back());
  Value v;
  v.kind = kind;
  v.ref = static_cast<std::uint32_t>(doc_.strings_.size() - 1);
  return v;
}

// The new part's index is its position in `containers_`, which the returned value carries as
// `ref`.
Value Forms::add_container(Kind kind, std::vector<Value> items) {
  Container c{kind, 1, std::move(items)};
  doc_.containers_.push_back(std::move(c));
  Value v;
  v.kind = kind;
  v.ref = static_cast<std::uint32_t>(doc_.containers_.size() - 1);
  return v;
}

// As with the other parts, `ref` is the array's position in `arrays_`.
Value Forms::add_array(Array array, Kind kind) {
  doc_.arrays_.push_back(std::move(array));
  Value v;
  v.kind = kind;
  v.ref = static_cast<std::uint32_t>(doc_.arrays_.size() - 1);
  return v;
}

// The Temporal is copied in, and `ref` is its position in `temporals_`.
Value Forms::add_temporal(Kind kind, Temporal t) {
  doc_.temporals_.push_back(t);
  Value v;
  v.kind = kind;
  v.ref = static_cast<std::uint32_t>(doc_.temporals_.size() - 1);
  return v;
}

}  // namespace velloc::calibration::pickle
