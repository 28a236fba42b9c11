// The host interpreter's YAML loader, looked up once per process on first use.
// Its results and exceptions pass through unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace velloc::python_api::python_libs {

pybind11::object yaml_safe_load(std::string_view text);

// `module.attribute`, imported into `cell` on first use and kept for the
// process; a failed look-up leaves the cell empty so the next call tries again.
// Borrowed reference.
PyObject* cached(PyObject*& cell, const char* module, const char* attribute);

}  // namespace velloc::python_api::python_libs
