#include "velloc/python_api/python_libs.hpp"

#include <utility>

#include "velloc/python_api/restricted_unpickler.hpp"

namespace velloc::python_api::python_libs {
namespace py = pybind11;
namespace {

// A filled cell is never refreshed; a failed look-up leaves it empty so the next
// call tries again. The references live until the process ends.
PyObject* cached(PyObject*& cell, const char* module, const char* attribute) {
  if (cell == nullptr) {
    py::object callable = py::module_::import(module).attr(attribute);
    if (cell == nullptr) cell = callable.release().ptr();
  }
  return cell;
}

}  // namespace

py::object yaml_safe_load(std::string_view text) {
  static PyObject* cell = nullptr;
  return py::reinterpret_borrow<py::object>(cached(cell, "yaml", "safe_load"))(py::str(text.data(), text.size()));
}

py::object gzip_decompress(py::bytes data) { return restricted_unpickler::decompress(std::move(data)); }

py::object pickle_loads(py::handle data) { return restricted_unpickler::loads(data); }

}  // namespace velloc::python_api::python_libs
