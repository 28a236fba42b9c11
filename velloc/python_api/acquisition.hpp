// The Python class `Acquisition` and its iterator `IterEvents`.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>

#include "common/python/convert.hpp"
#include "common/python/initialised.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/metadata.hpp"

namespace velloc::python_api {

// The native state of one Python `Acquisition`: the store's handle, the object
// the interpreter's YAML loader made of "metadata.yml" at construction (shared
// by copies) and a native copy of the params that picks the parser, so that a
// program editing the metadata object never changes how events are parsed.
struct PyAcquisition {
  acquisition::Acquisition inner;
  pybind11::object metadata;
  acquisition::Params params;

  // Opens the directory and loads its metadata twice: once through the
  // interpreter's YAML loader, once natively.
  static PyAcquisition from_path(const std::filesystem::path& root);
};

struct IterEvents {
  pybind11::object acq;  // an `Acquisition` instance
  std::uint64_t index = 0;
};

}  // namespace velloc::python_api

// Declared before any use of the two classes: every conversion of an instance
// refuses one whose __init__ never ran.
namespace pybind11::detail {
template <>
class type_caster<velloc::python_api::PyAcquisition>
    : public common::python::initialised::Caster<velloc::python_api::PyAcquisition> {};
template <>
class type_caster<velloc::python_api::IterEvents>
    : public common::python::initialised::Caster<velloc::python_api::IterEvents> {};
}  // namespace pybind11::detail

namespace velloc::python_api {

void register_acquisition(pybind11::module_& m);
// Item access, length, the event methods and iteration.
void register_events(pybind11::class_<PyAcquisition>& cls, pybind11::module_& m);

pybind11::list list_acquisitions(const pybind11::object& root_dir);

// The instance's native state; TypeError naming the argument for anything else.
PyAcquisition& to_acquisition(pybind11::handle value, const char* argument);

namespace convert = common::python::convert;
namespace initialised = common::python::initialised;

}  // namespace velloc::python_api
