/*
 * Turns one raw event into a Python dict of nested lists, picking the parser from the acquisition
 * model and raising the module's ParsingError when parsing fails. The lists are built directly
 * through the C API, with one Python number per value.
 */
#include "velloc/python_api/parsing.hpp"

#include "velloc/parsing/model_table.hpp"
#include "velloc/python_api/exceptions.hpp"

namespace velloc::python_api {
namespace py = pybind11;
namespace {

// Nested lists built with the C API: one object per value, no intermediate copies.
template <class T, class Make>
py::list nested_list(const std::vector<std::vector<T>>& lists, Make make) {
  // The slots start empty; PyList_SET_ITEM fills each one and takes over the inner list's
  // reference, so outer owns every inner list placed so far.
  py::list outer(lists.size());
  for (std::size_t c = 0; c < lists.size(); ++c) {
    const auto& values = lists[c];
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (inner == nullptr) throw py::error_already_set();
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* item = make(values[i]);
      if (item == nullptr) {
        // The inner list owns the items already set, so dropping it frees them; its still-empty
        // slots are skipped when it is released.
        Py_DECREF(inner);
        throw py::error_already_set();
      }
      PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(i), item);
    }
    PyList_SET_ITEM(outer.ptr(), static_cast<Py_ssize_t>(c), inner);
  }
  return outer;
}

PyObject* make_float(float v) { return PyFloat_FromDouble(static_cast<double>(v)); }
PyObject* make_u16(std::uint16_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* make_u32(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }

template <Event E>
py::dict event_dict(const E& event) {
  py::dict out;
  out["data"] = nested_list(event.data(), make_float);
  out["window_labels"] = nested_list(event.window_labels(), make_u16);
  out["time"] = nested_list(event.time(), make_u16);
  const ChannelTiming* timing = event.channel_timing();
  // An event without channel timing gives None under "timing", not an empty list.
  out["timing"] = timing ? py::object(nested_list(*timing, make_u32)) : py::object(py::none());
  return out;
}

}  // namespace

py::dict parse_to_dict(const Params& params, const std::vector<std::uint8_t>& raw) {
  auto result = parsing::with_event_type(
      params.model(), [&]<class E, auto Parse>()->common::Result<py::dict, ParsingError> {
        auto event = Parse(Bytes(raw.data(), raw.size()), params);
        if (!event) return common::Err{event.error()};
        return event_dict(*event);
      });
  // The call is [[noreturn]], so the dereference below runs only on success.
  if (!result) exceptions::raise_parsing_error(result.error());
  return std::move(*result);
}

}  // namespace velloc::python_api
