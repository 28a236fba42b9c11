// The Python class `Server` over server::Server: argument conversions,
// docstrings, and the translation of its errors into Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

namespace kestrova_srv::bindings {

void register_server(pybind11::module_& m);

}  // namespace kestrova_srv::bindings
