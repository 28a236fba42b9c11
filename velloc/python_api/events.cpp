// Reading events from Python: by number, by item access with an int or a
// slice, and by iteration. Every call asks the store afresh; nothing is cached.
#include "common/python/convert.hpp"
#include "velloc/python_api/acquisition.hpp"
#include "velloc/python_api/exceptions.hpp"
#include "velloc/python_api/parsing.hpp"

namespace velloc::python_api {
namespace py = pybind11;

namespace {

std::vector<std::uint8_t> get_raw(const PyAcquisition& self, std::uint64_t index) {
  exceptions::reserve_thread_state();
  auto raw = self.inner.get(index);
  if (!raw) exceptions::raise_acquisition_error(raw.error());
  return std::move(*raw);
}

std::uint64_t length(const PyAcquisition& self) {
  exceptions::reserve_thread_state();
  auto len = self.inner.len();
  if (!len) exceptions::raise_acquisition_error(len.error());
  return *len;
}

py::dict raw_event(const PyAcquisition& self, std::uint64_t index) {
  auto raw = get_raw(self, index);
  py::dict out;
  out["rawdata"] = py::bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
  out["pkg_num"] = index;
  out["event_num"] = index;
  return out;
}

py::dict parsed_event(const PyAcquisition& self, std::uint64_t index) {
  return parse_to_dict(self.params, get_raw(self, index));
}

py::list parsed_slice(const PyAcquisition& self, py::handle slice, std::uint64_t len) {
  Py_ssize_t start = 0, stop = 0, step = 0;
  if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
  auto clipped = static_cast<Py_ssize_t>(std::min<std::uint64_t>(len, PY_SSIZE_T_MAX));
  PySlice_AdjustIndices(clipped, &start, &stop, step);
  if (start < 0 || stop < 0 || step < 0) exceptions::raise(PyExc_IndexError, "index out of bounds");
  py::list out;
  for (Py_ssize_t i = start; i < stop; i += step) {
    out.append(parsed_event(self, static_cast<std::uint64_t>(i)));
    if (step > stop - i) break;  // the next step would pass stop, or overflow
  }
  return out;
}

// The key as a signed 64-bit number; any failure becomes the module's TypeError,
// except for an interrupt raised by the key's own __index__.
long long integer_key(py::handle key) {
  if (PyIndex_Check(key.ptr())) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(key.ptr()));
    if (number) {
      int overflow = 0;
      long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
      if (overflow == 0 && !(value == -1 && PyErr_Occurred())) return value;
    } else if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
      throw py::error_already_set();
    }
  }
  PyErr_Clear();
  exceptions::raise(PyExc_TypeError, "index must be an int or a slice");
}

py::object get_item(const PyAcquisition& self, const py::object& key) {
  const std::uint64_t len = length(self);
  if (PySlice_Check(key.ptr())) return parsed_slice(self, key, len);
  const long long index = integer_key(key);
  if (index < 0) exceptions::raise(PyExc_IndexError, "index out of bounds");
  return parsed_event(self, static_cast<std::uint64_t>(index));
}

py::object iter_next(IterEvents& it) {
  try {
    py::object item = get_item(it.acq.cast<const PyAcquisition&>(), py::int_(it.index));
    ++it.index;
    return item;
  } catch (py::error_already_set& e) {
    // Ending is not final: the same event is tried again on the next step.
    if (exceptions::must_propagate(e)) throw;
    throw py::stop_iteration();
  }
}

}  // namespace

void register_events(py::class_<PyAcquisition>& cls, py::module_& m) {
  cls.def(
      "raw_event",
      [](const PyAcquisition& s, const py::object& index) {
        return raw_event(s, convert::to_unsigned(index, "index"));
      },
      py::arg("index"), "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`.");
  cls.def(
      "parsed_event",
      [](const PyAcquisition& s, const py::object& index) {
        return parsed_event(s, convert::to_unsigned(index, "index"));
      },
      py::arg("index"), "parsed_event($self, index)\n--\n\nFetch a parsed event.");
  cls.def("__len__", &length);
  cls.def("__getitem__", &get_item, py::arg("index_or_slice"));
  cls.def("__iter__", [](const PyAcquisition& s) {
    return IterEvents{py::cast(PyAcquisition{s.inner, s.metadata, s.params}), 0};
  });

  py::class_<IterEvents> iter(m, "IterEvents", py::is_final(), "Iterator over events in an acquisition");
  iter.def(py::init([](const py::object& acq) {
             to_acquisition(acq, "acq");
             return IterEvents{acq, 0};
           }),
           py::arg("acq"));
  initialised::refuse_second_init(iter, "__init__(self, acq)\n--\n\n");
  iter.def("__iter__", [](const py::object& self) {
    initialised::require(self);
    return self;
  });
  iter.def("__next__", &iter_next);
  iter.attr("__module__") = "builtins";
  reinterpret_cast<PyTypeObject*>(iter.ptr())->tp_name = "builtins.IterEvents";
  // Reached only through iteration, never as a module attribute. The module
  // held the class's only reference; the class must outlive every iterator.
  iter.inc_ref();
  if (PyObject_DelAttrString(m.ptr(), "IterEvents") < 0) throw py::error_already_set();
}

}  // namespace velloc::python_api
