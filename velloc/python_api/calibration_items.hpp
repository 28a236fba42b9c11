// The reading of stored calibration items in Python, through the library's one
// decoder (velloc/calibration/pickle.hpp): its closed grammar and its bound
// decide what an item may be, and the Python objects are built here from the
// checked value tree. No call is chosen by the item: numpy arrays, dtypes and
// scalars are made by numpy's own constructors, given the checked parts, as
// pickle.loads would make them.
#pragma once

#include <pybind11/pybind11.h>

#include "velloc/event.hpp"

namespace velloc::python_api::calibration_items {

// The value of a gzip-compressed pickle, equal to what
// pickle.loads(gzip.decompress(item)) gives for every item of the grammar.
// Errors: gzip.BadGzipFile (EOFError for a truncated stream) for the gzip
// layer and its bound, pickle.UnpicklingError naming what was refused.
pybind11::object load(Bytes item);

}  // namespace velloc::python_api::calibration_items
