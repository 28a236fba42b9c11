// The Python module `velloc`: reading stored acquisitions from Python.
#include <pybind11/pybind11.h>

#include "common/python/convert.hpp"
#include "velloc/acquisition/util.hpp"
#include "velloc/python_api/acquisition.hpp"
#include "velloc/python_api/export.hpp"

namespace py = pybind11;
using namespace velloc::python_api;

PYBIND11_MODULE(velloc, m) {
  // The module keeps process-wide cells (exception classes, cached callables):
  // a second initialisation in one process would share them with a stale module.
  static bool initialised = false;
  if (initialised) throw py::import_error("velloc can be initialised only once per process");
  initialised = true;

  py::options options;
  options.disable_function_signatures();
  m.doc() = "Registers the Python bindings to vellocquisition: reading stored acquisitions.";
  register_acquisition(m);
  m.def("list_acquisitions", &list_acquisitions, py::arg("root_dir"),
        "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory.");
  m.def(
      "is_acquisition",
      [](py::object path) { return velloc::acquisition::util::is_acquisition(convert::to_path(path, "path")); },
      py::arg("path"), "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition.");
  m.def("export_csv", &export_csv, py::arg("acq"), py::arg("indices"), py::arg("out_dir"),
        py::arg("pedestals_correction"), "export_csv(acq, indices, out_dir, pedestals_correction)\n--\n\n");
}
