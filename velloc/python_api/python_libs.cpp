/*
 * Imports a module attribute once into a caller-owned static cell and calls it; here that
 * attribute is yaml.safe_load, applied to the given text.
 */
#include "velloc/python_api/python_libs.hpp"

namespace velloc::python_api::python_libs {
namespace py = pybind11;

PyObject* cached(PyObject*& cell, const char* module, const char* attribute) {
  if (cell == nullptr) {
    py::object callable = py::module_::import(module).attr(attribute);
    // The cell is checked again because the import may let another thread fill it first; in that
    // case this object is dropped.
    if (cell == nullptr) cell = callable.release().ptr();
  }
  return cell;
}

py::object yaml_safe_load(std::string_view text) {
  static PyObject* cell = nullptr;
  return py::reinterpret_borrow<py::object>(cached(cell, "yaml", "safe_load"))(py::str(text.data(), text.size()));
}

}  // namespace velloc::python_api::python_libs
