// The reading of stored calibration items in Python: a gzip reader and an
// unpickler that keep to the bound of the library's own decoder
// (velloc/calibration/pickle_bounds.hpp) and resolve only plain containers,
// scalars and numpy arrays, since stored items come from any HTTP client and
// must neither run code nor expand into gigabytes. Past the bound:
// pickle.UnpicklingError, or gzip.BadGzipFile for the decompressed content.
#pragma once

#include <pybind11/pybind11.h>

namespace velloc::python_api::restricted_unpickler {

// gzip.decompress, reading at most the library's decompressed-size limit.
pybind11::object decompress(pybind11::bytes data);
// Unpickles after checking the opcodes against the bound; calls, states and
// items the pickle asks for are checked as they are made.
pybind11::object loads(pybind11::handle data);

}  // namespace velloc::python_api::restricted_unpickler
