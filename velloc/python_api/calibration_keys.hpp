// The keys of one dict or set that a calibration item makes, checked as they are
// inserted (velloc/calibration/pickle_hashing.hpp): a nested key (a frozenset,
// or a tuple that holds a container) shares its hash with no other key, so that
// no insertion compares containers within containers, and no more than
// HashGroups::kMaxPerHash distinct flat keys share one.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "velloc/calibration/pickle.hpp"
#include "velloc/calibration/pickle_hashing.hpp"

namespace velloc::python_api::calibration_keys {

enum class Admission : std::uint8_t {
  Fits,
  Flooded,  // more than kMaxPerHash distinct flat keys of one hash
  Shared,   // a nested key and another key of one hash
  Failed,   // the key has no hash: the Python error is set
};

class Insertions {
 public:
  // The keys of `items`, every `stride`-th of them (2 for a dict's key, value, ...).
  Insertions(calibration::pickle::KeyShapes& shapes, std::span<const calibration::pickle::Value> items,
             std::size_t stride);

  // Before `made`, the object of `key`, is inserted: the insertion would compare
  // nothing it may not. While no key of the container is nested, every key is
  // flat and may go in unlooked at.
  Admission before(const calibration::pickle::Value& key, PyObject* made);
  // After the insertion, `added` when the key was new to the container.
  Admission after(PyObject* made, bool added);

 private:
  calibration::pickle::KeyShapes& shapes_;
  calibration::pickle::HashGroups groups_;
  bool nested_keys_ = false;
  // Only a container of more insertions than kMaxPerHash may be flooded.
  bool counted_ = false;
  // The key under way: whether it is flat, and its hash once known.
  bool flat_ = true;
  bool hashed_ = false;
  Py_hash_t hash_ = 0;
};

}  // namespace velloc::python_api::calibration_keys
