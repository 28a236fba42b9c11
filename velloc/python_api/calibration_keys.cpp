#include "velloc/python_api/calibration_keys.hpp"

namespace velloc::python_api::calibration_keys {

// The insertion hashes the key again: the interpreter keeps no hash of a tuple,
// which is why hashing is charged by the key's size.
Insertions::Verdict Insertions::before(PyObject* made) {
  const Py_hash_t hash = PyObject_Hash(made);
  if (hash == -1) throw pybind11::error_already_set();
  return keys_.before(hash);
}

}  // namespace velloc::python_api::calibration_keys
