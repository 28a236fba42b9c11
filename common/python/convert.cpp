/*
 * Converts Python arguments into native values under the modules' own type rules. Failures are
 * raised as Python exceptions through pybind11's error_already_set. to_path takes a str directly
 * or a pathlib.Path through its str(), and encode_path encodes both with the file system's
 * encoding. to_indices snapshots a sequence and converts each element through to_unsigned. Every
 * type mismatch goes through type_error, which names the argument and the received type.
 */
#include "common/python/convert.hpp"

#include <string>
#include <string_view>

namespace common::python::convert {
namespace py = pybind11;
namespace {

bool is_pathlib_path(py::handle value) {
  // Looked up once; the class lives as long as the process.
  static PyObject* path_class = nullptr;
  if (path_class == nullptr) {
    py::object cls = py::module_::import("pathlib").attr("Path");
    // Rechecked because the import runs Python code. A value set meanwhile is kept, and this
    // reference is dropped along with cls.
    if (path_class == nullptr) path_class = cls.release().ptr();
  }
  // This is an isinstance test, so subclasses of Path count. A result of -1 means the check itself
  // raised.
  int result = PyObject_IsInstance(value.ptr(), path_class);
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

std::filesystem::path encode_path(py::handle text, const char* argument) {
  py::object encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(text.ptr()));
  if (!encoded) throw py::error_already_set();
  std::string_view bytes(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
  if (bytes.find('\0') != std::string_view::npos) {
    PyErr_Format(PyExc_ValueError, "argument '%s': embedded null byte", argument);
    throw py::error_already_set();
  }
  return std::filesystem::path(std::string(bytes));
}

}  // namespace

void type_error(py::handle value, const char* argument, const char* expected) {
  std::string message = std::string("argument '") + argument + "': expected " + expected + ", got '" +
                        Py_TYPE(value.ptr())->tp_name + "'";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw py::error_already_set();
}

std::filesystem::path to_path(py::handle value, const char* argument) {
  if (PyUnicode_Check(value.ptr())) return encode_path(value, argument);
  if (!is_pathlib_path(value)) type_error(value, argument, "str or pathlib.Path");
  py::object text = py::reinterpret_steal<py::object>(PyObject_Str(value.ptr()));
  if (!text) throw py::error_already_set();
  return encode_path(text, argument);
}

std::uint64_t to_unsigned(py::handle value, const char* argument) {
  // Anything with __index__ passes, including True and False as 1 and 0. A float does not.
  if (!PyIndex_Check(value.ptr())) type_error(value, argument, "int");
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  // Negative or too large: the interpreter's OverflowError.
  unsigned long long result = PyLong_AsUnsignedLongLong(number.ptr());
  // An all-ones result is also a legitimate value, so only a pending error tells a failure apart.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

bool to_bool(py::handle value, const char* argument) {
  if (!PyBool_Check(value.ptr())) type_error(value, argument, "bool");
  // PyBool_Check admits only the two bool objects, so 1 and None are TypeErrors.
  return value.ptr() == Py_True;
}

std::vector<std::uint64_t> to_indices(py::handle value, const char* argument) {
  // A str is itself a sequence of one-character strs, so it is excluded first. A bytes object
  // passes as a sequence of ints.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) type_error(value, argument, "a sequence of int");
  // Converting an element runs its __index__, which may change the caller's
  // list; a tuple of the elements, which nothing else can reach, keeps each
  // one alive and in place until it is converted.
  py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(value.ptr()));
  if (!items) throw py::error_already_set();
  const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    out.push_back(to_unsigned(PyTuple_GET_ITEM(items.ptr(), i), argument));
  }
  return out;
}

}  // namespace common::python::convert
