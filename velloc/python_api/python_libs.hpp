// The host interpreter's YAML loader, looked up once per process on first use,
// and the readers of stored items (restricted_unpickler.hpp), built on its gzip
// and pickle modules. Their results and exceptions pass through unchanged.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace velloc::python_api::python_libs {

pybind11::object yaml_safe_load(std::string_view text);
// Both within the bound of the library's decoder: past it the decoder's error.
pybind11::object gzip_decompress(pybind11::bytes data);
// Resolves only plain containers, scalars and numpy arrays: stored items come
// from any HTTP client and must not run code.
pybind11::object pickle_loads(pybind11::handle data);

}  // namespace velloc::python_api::python_libs
