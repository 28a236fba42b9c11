#include "velloc/python_api/calibration_keys.hpp"

namespace velloc::python_api::calibration_keys {
namespace pickle = calibration::pickle;
namespace {

using Verdict = pickle::HashGroups::Verdict;

Admission admission(Verdict verdict) {
  if (verdict == Verdict::Fits) return Admission::Fits;
  return verdict == Verdict::Flooded ? Admission::Flooded : Admission::Shared;
}

}  // namespace

Insertions::Insertions(pickle::KeyShapes& shapes, std::span<const pickle::Value> items, std::size_t stride)
    : shapes_(shapes) {
  for (std::size_t i = 0; i < items.size() && !nested_keys_; i += stride) nested_keys_ = !shapes_.is_flat(items[i]);
  counted_ = nested_keys_ || items.size() / stride > pickle::HashGroups::kMaxPerHash;
}

// A nested key is looked up among the keys met before it is inserted, since the
// insertion itself would compare it with any other key of its hash.
Admission Insertions::before(const pickle::Value& key, PyObject* made) {
  hashed_ = false;
  if (!nested_keys_) return Admission::Fits;
  flat_ = shapes_.is_flat(key);
  hash_ = PyObject_Hash(made);
  if (hash_ == -1) return Admission::Failed;
  hashed_ = true;
  return admission(flat_ ? groups_.check_flat(hash_) : groups_.add_nested(hash_, key.ref));
}

Admission Insertions::after(PyObject* made, bool added) {
  if (!added || !counted_ || !flat_) return Admission::Fits;
  if (!hashed_) hash_ = PyObject_Hash(made);
  if (hash_ == -1) return Admission::Failed;
  return admission(groups_.add_flat(hash_));
}

}  // namespace velloc::python_api::calibration_keys
