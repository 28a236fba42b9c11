// The Python function `export_csv`.
#pragma once

#include <pybind11/pybind11.h>

namespace velloc::python_api {

// Converts every argument before anything is read, then exports with the
// interpreter lock released; the failure is raised once the lock is back.
void export_csv(const pybind11::object& acq, const pybind11::object& indices, const pybind11::object& out_dir,
                const pybind11::object& pedestals_correction);

}  // namespace velloc::python_api
