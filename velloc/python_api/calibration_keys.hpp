// The keys of one dict or set that a calibration item makes, checked as they are
// inserted (velloc/calibration/pickle_hashing.hpp): each is charged what hashing
// it and comparing it with the keys of its hash may cost, a key that holds a
// frozenset of colliding elements shares its hash with no other key, so that no
// insertion compares such sets within sets, and no more than
// HashGroups::kMaxPerHash distinct keys share one.
#pragma once

#include <pybind11/pybind11.h>

#include "velloc/calibration/pickle.hpp"
#include "velloc/calibration/pickle_hashing.hpp"

namespace velloc::python_api::calibration_keys {

class Insertions {
 public:
  using Verdict = calibration::pickle::KeyVerdict;

  // The keys of `container`, a dict, OrderedDict, set or frozenset.
  Insertions(calibration::pickle::KeyWork& work, const calibration::pickle::Value& container)
      : keys_(work, container) {}

  // Before `key` is made: hashing it.
  Verdict charge(const calibration::pickle::Value& key) { return keys_.charge(key); }
  // Before `made`, the object of the key, is inserted: the insertion would
  // compare nothing it may not. A key without a hash raises its Python error.
  Verdict before(PyObject* made);
  // After the insertion, `added` when the key was new to the container.
  Verdict after(bool added) { return keys_.after(added); }
  // Once every key is in.
  void finish() { keys_.finish(); }

 private:
  calibration::pickle::KeyInsertions keys_;
};

}  // namespace velloc::python_api::calibration_keys
