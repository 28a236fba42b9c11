#include "velloc/python_api/python_libs.hpp"

#include <pybind11/eval.h>

namespace velloc::python_api::python_libs {
namespace py = pybind11;
namespace {

// A filled cell is never refreshed; a failed look-up leaves it empty so the next
// call tries again. The references live until the process ends.
PyObject* cached(PyObject*& cell, const char* module, const char* attribute) {
  if (cell == nullptr) {
    py::object callable = py::module_::import(module).attr(attribute);
    if (cell == nullptr) cell = callable.release().ptr();
  }
  return cell;
}

constexpr const char* kRestrictedUnpickler = R"(
import _compat_pickle
import io as _io
import pickle as _pickle

# Classes of plain values and the few functions their pickles call to rebuild
# them. None of them runs code or reaches the system: the functions build only
# classes that pass this same list.
_ALLOWED = frozenset([
    ("builtins", "list"), ("builtins", "dict"), ("builtins", "tuple"), ("builtins", "set"),
    ("builtins", "frozenset"), ("builtins", "int"), ("builtins", "float"), ("builtins", "complex"),
    ("builtins", "str"), ("builtins", "bytes"), ("builtins", "bytearray"), ("builtins", "bool"),
    ("builtins", "range"), ("builtins", "slice"), ("builtins", "object"),
    ("_codecs", "encode"), ("copyreg", "_reconstructor"),
    ("datetime", "datetime"), ("datetime", "date"), ("datetime", "time"), ("datetime", "timedelta"),
    ("datetime", "timezone"),
    ("collections", "OrderedDict"), ("collections", "defaultdict"), ("collections", "deque"),
    ("collections", "Counter"), ("collections", "ChainMap"),
    ("decimal", "Decimal"), ("fractions", "Fraction"), ("uuid", "UUID"),
    ("numpy", "ndarray"), ("numpy", "dtype"),
    ("numpy.core.multiarray", "_reconstruct"), ("numpy.core.multiarray", "scalar"),
    ("numpy._core.multiarray", "_reconstruct"), ("numpy._core.multiarray", "scalar"),
    ("numpy.core.numeric", "_frombuffer"), ("numpy._core.numeric", "_frombuffer"),
    ("numpy.ma.core", "MaskedArray"), ("numpy.ma.core", "MaskedConstant"),
    ("numpy.ma.core", "_mareconstruct"),
])


class RestrictedUnpickler(_pickle.Unpickler):
    def find_class(self, module, name):
        # Old protocols name builtins by their Python 2 modules.
        if (module, name) in _compat_pickle.NAME_MAPPING:
            module, name = _compat_pickle.NAME_MAPPING[(module, name)]
        module = _compat_pickle.IMPORT_MAPPING.get(module, module)
        if (module, name) in _ALLOWED:
            return super().find_class(module, name)
        raise _pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")


def loads(data):
    return RestrictedUnpickler(_io.BytesIO(data)).load()
)";

PyObject* restricted_loads(PyObject*& cell) {
  if (cell == nullptr) {
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["__name__"] = "velloc_restricted_unpickler";
    py::exec(kRestrictedUnpickler, scope);
    py::object loads = scope["loads"];
    if (cell == nullptr) cell = loads.release().ptr();
  }
  return cell;
}

}  // namespace

py::object yaml_safe_load(std::string_view text) {
  static PyObject* cell = nullptr;
  return py::reinterpret_borrow<py::object>(cached(cell, "yaml", "safe_load"))(py::str(text.data(), text.size()));
}

py::object gzip_decompress(py::bytes data) {
  static PyObject* cell = nullptr;
  return py::reinterpret_borrow<py::object>(cached(cell, "gzip", "decompress"))(data);
}

py::object pickle_loads(py::handle data) {
  static PyObject* cell = nullptr;
  return py::reinterpret_borrow<py::object>(restricted_loads(cell))(data);
}

}  // namespace velloc::python_api::python_libs
