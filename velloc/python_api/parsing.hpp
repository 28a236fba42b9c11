// Parsed events as Python dictionaries: "data", "window_labels", "time", "timing".
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "velloc/acquisition/metadata.hpp"
#include "velloc/event.hpp"

namespace velloc::python_api {

pybind11::dict parse_to_dict(const Params& params, const std::vector<std::uint8_t>& raw);

}  // namespace velloc::python_api
