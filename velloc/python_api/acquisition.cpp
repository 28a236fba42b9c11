/*
 * Exposes one stored acquisition to Python as the final class `Acquisition`. `from_path` opens the
 * directory and reads its metadata through the interpreter's YAML loader and natively, and the
 * instance keeps both beside the store's handle. Every property reads from that state, and the
 * four calibration properties decode their stored item again on each access, giving None when it
 * is absent. `list_acquisitions` builds one instance per directory found. The type's module and
 * C-level name are rewritten only after all members are registered.
 */
#include "velloc/python_api/acquisition.hpp"

#include "common/python/convert.hpp"
#include "velloc/acquisition/util.hpp"
#include "velloc/python_api/calibration_items.hpp"
#include "velloc/python_api/exceptions.hpp"
#include "velloc/python_api/python_libs.hpp"

namespace velloc::python_api {
namespace py = pybind11;
using acquisition::Acquisition;
using acquisition::MiscDataKind;

namespace {

// File-system bytes as text the way os.fsdecode does: a name that is not UTF-8
// still round-trips through surrogate escapes.
py::str fs_text(std::string_view bytes) {
  // The call returns a new reference or null with the Python error set, so the handle steals it
  // and takes ownership.
  PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::str name_of(const PyAcquisition& self) {
  auto name = self.inner.name();
  // A name the store cannot give becomes a ValueError carrying the error's display text.
  if (!name) exceptions::raise(PyExc_ValueError, acquisition::display(name.error()));
  return fs_text(*name);
}

py::object params_of(const PyAcquisition& self) {
  // The metadata is whatever object the YAML loader produced, not necessarily a dict, so any other
  // type is refused here with a TypeError.
  if (!PyDict_Check(self.metadata.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(self.metadata.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::str key("params");
  // A null result with no error set means the key is absent and becomes KeyError('params'). A null
  // result with an error set, such as a failing comparison, propagates that error.
  PyObject* value = PyDict_GetItemWithError(self.metadata.ptr(), key.ptr());
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  // The result of PyDict_GetItemWithError is borrowed, so it is borrowed here rather than stolen.
  return py::reinterpret_borrow<py::object>(value);
}

// The stored item decoded, or None when it does not exist. Read afresh each time.
py::object load_misc_data(const PyAcquisition& self, MiscDataKind kind) {
  exceptions::reserve_thread_state();
  auto item = self.inner.misc_data(kind);
  if (!item) {
    // Only a missing item maps to None; every other store error is raised.
    if (item.error().kind == AcquisitionError::Kind::NoSuchMiscData) return py::none();
    exceptions::raise_acquisition_error(item.error());
  }
  return calibration_items::load(item->data());
}

void register_misc_data(py::class_<PyAcquisition>& cls) {
  struct Item {
    const char* property;
    MiscDataKind kind;
    const char* doc;
  };
  static const Item items[] = {
      {"readout_metadata", MiscDataKind::ReadoutMetadata, "Read the readout metadata from the acquisition."},
      {"pedestals_calibration", MiscDataKind::PedestalsCalibration, "Read pedestals calibration from the acquisition."},
      {"adc_to_mv_calibration", MiscDataKind::AdcToMvCalibration, "Read ADC to mV calibration from the acquisition."},
      {"timing_calibration", MiscDataKind::TimingCalibration, "Read timing calibration from the acquisition."},
  };
  for (const Item& item : items) {
    // The kind is copied into each lambda's capture. The static table keeps the property and doc
    // strings alive for the registered properties.
    MiscDataKind kind = item.kind;
    cls.def_property_readonly(
        item.property, [kind](const PyAcquisition& s) { return load_misc_data(s, kind); }, item.doc);
  }
}

}  // namespace

PyAcquisition PyAcquisition::from_path(const std::filesystem::path& root) {
  exceptions::reserve_thread_state();
  auto opened = Acquisition::open(root);
  if (!opened) exceptions::raise_acquisition_error(opened.error());
  // Failures to read the metadata text are raised as acquisition errors, while failures to parse
  // it natively are raised as metadata errors.
  auto text = opened->metadata_str();
  if (!text) exceptions::raise_acquisition_error(text.error());
  py::object loaded = python_libs::yaml_safe_load(*text);
  auto metadata = opened->metadata();
  if (!metadata) exceptions::raise_metadata_error(metadata.error());
  return PyAcquisition{std::move(*opened), std::move(loaded), metadata->params()};
}

py::list list_acquisitions(const py::object& root_dir) {
  exceptions::reserve_thread_state();
  auto root = convert::to_path(root_dir, "root_dir");
  py::list out;
  for (const auto& handle : acquisition::util::list_acquisitions(root)) {
    try {
      out.append(py::cast(PyAcquisition::from_path(handle.path())));
    } catch (py::error_already_set& e) {
      // An error that need not propagate only drops that directory from the list, so one broken
      // acquisition does not hide the others.
      if (exceptions::must_propagate(e)) throw;
    }
  }
  return out;
}

PyAcquisition& to_acquisition(py::handle value, const char* argument) {
  // The explicit check turns a wrong type into the module's TypeError naming the argument, before
  // pybind11's own cast could fail differently.
  if (!py::isinstance<PyAcquisition>(value)) convert::type_error(value, argument, "Acquisition");
  return value.cast<PyAcquisition&>();
}

void register_acquisition(py::module_& m) {
  py::class_<PyAcquisition> cls(m, "Acquisition", py::is_final(),
                                "Python wrapper around the handle on one stored acquisition.");
  cls.def(py::init([](const py::object& root) { return PyAcquisition::from_path(convert::to_path(root, "root")); }),
          py::arg("root"));
  initialised::refuse_second_init(cls, "__init__(self, root)\n--\n\n");
  cls.def_property_readonly(
      "is_valid", [](const PyAcquisition& s) { return acquisition::util::is_acquisition(s.inner.path()); },
      "Check if the folder is a valid acquisition.");
  cls.def_property_readonly(
      "path", [](const PyAcquisition& s) { return fs_text(s.inner.path().native()); },
      "Get the path to the acquisition directory.");
  cls.def_property_readonly("name", &name_of, "Get the name of the acquisition.");
  cls.def_property_readonly(
      "chunk_count", [](const PyAcquisition& s) { return s.inner.chunk_count(); },
      "Get the number of chunks in the acquisition");
  cls.def_property_readonly(
      "metadata", [](const PyAcquisition& s) { return s.metadata; }, "Read the metadata from the acquisition.");
  // Reads the key from the Python metadata object at each access, so edits to that dict show here
  // but not in the native params used for parsing.
  cls.def_property_readonly("params", &params_of, "Get acquisition params.");
  register_misc_data(cls);
  register_events(cls, m);
  // Not a class of the module: the interpreter names it builtins.Acquisition in
  // its representations and messages, which read the C-level type name.
  cls.attr("__module__") = "builtins";
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = "builtins.Acquisition";
}

}  // namespace velloc::python_api
