// The closed table of globals that a calibration item may name, and the only
// ways each may be called (REDUCE) or given its state (BUILD). Every form is
// checked whole, the types and sizes of its arguments and what it will
// allocate, before its value is made; nothing is ever called: the value is a
// neutral part of the `Document` that a reader builds from checked fields.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "velloc/calibration/pickle.hpp"
#include "velloc/calibration/pickle_bounds.hpp"

namespace velloc::calibration::pickle {

// The interpreter hashes every key it sets and element it adds when it reads
// them, and fails on one of no hash even where the item's value never holds
// the container: so is it refused wherever it stands.
inline constexpr const char* kNoHashKey =
    "a dict key or set element of no hash value (a list, dict, set, bytearray or numpy array, or a tuple of one)";

// Whether each of `items` (with a stride of 2, each key of key, value, ...) has a hash.
inline bool all_have_hash(std::span<const Value> items, std::size_t stride = 1) {
  for (std::size_t i = 0; i < items.size(); i += stride)
    if (!items[i].has_hash()) return false;
  return true;
}

class Forms {
 public:
  Forms(Document& doc, Budget& budget) : doc_(doc), budget_(budget) {}

  // A Callable value for a global of the table, named as an item of `protocol`
  // names it; otherwise what was refused.
  common::Result<Value, std::string> global(std::string_view module, std::string_view name, int protocol) const;
  // The value `callable(*args)` stands for, when it is one of the forms.
  common::Result<Value, std::string> reduce(const Value& callable, const Value& args);
  // Sets the state of a numpy dtype or array made by `reduce`.
  std::optional<std::string> build(const Value& target, const Value& state);

  // The name of a Callable value, "module.name".
  static std::string name_of(const Value& callable);

 private:
  using Made = common::Result<Value, std::string>;

  Made make_set(Kind kind, std::span<const Value> args);
  Made make_complex(std::span<const Value> args);
  Made make_bytearray(std::span<const Value> args);
  Made make_encoded(std::span<const Value> args);
  Made make_copy(std::span<const Value> args);
  Made make_ordered_dict(std::span<const Value> args);
  Made make_dtype(const Value& args);
  Made make_pending_array(std::span<const Value> args);
  Made make_scalar(const Value& args);
  Made make_from_buffer(const Value& args);
  Made make_date(Kind kind, std::span<const Value> args);
  Made make_timedelta(std::span<const Value> args);
  Made make_timezone(std::span<const Value> args);

  std::optional<std::string> build_dtype(const Value& target, const Value& state);
  std::optional<std::string> build_array(const Value& target, const Value& state);
  // The shape of an array: a tuple of sizes whose product with `itemsize` is `length`.
  common::Result<std::vector<std::uint64_t>, std::string> shape_of(const Value& tuple, std::size_t itemsize,
                                                                   std::size_t length) const;

  // The type of a dtype that an array or a scalar takes, which no state may change after.
  NumericType take_dtype(const Value& dtype);
  Value add_string(Kind kind, std::string s);
  Value add_container(Kind kind, std::vector<Value> items);
  Value add_array(Array array, Kind kind);
  Value add_temporal(Kind kind, Temporal t);

  Document& doc_;
  Budget& budget_;
};

}  // namespace velloc::calibration::pickle
