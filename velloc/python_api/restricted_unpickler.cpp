/*
 * Runs a Python-side unpickler and gzip reader that turn stored calibration items into objects,
 * refusing globals outside a fixed list and growth past a bound. The Python code is embedded as
 * source and executed on first use. loads first checks the raw opcodes in C++ against the library
 * decoder's bound, then passes the bytes to RestrictedUnpickler. Its find_class admits only the
 * listed classes, and its REDUCE, NEWOBJ, BUILD and SETITEM handlers charge each call against a
 * per-item budget of elements and bytes. decompress reads gzip content in 1 MiB parts up to the
 * library's size limit. Refusals surface as pickle.UnpicklingError or gzip.BadGzipFile.
 */
#include "velloc/python_api/restricted_unpickler.hpp"

#include <pybind11/eval.h>

#include <cstdint>

#include "velloc/calibration/gzip.hpp"
#include "velloc/calibration/pickle_bounds.hpp"
#include "velloc/event.hpp"

namespace velloc::python_api::restricted_unpickler {
namespace py = pybind11;
namespace {

// The pure-Python unpickler, whose opcodes this code can see, rather than the
// C one: every call an item asks for, every state it sets and every item it
// puts into an object is checked before it is made, so that a few bytes cannot
// make a constructor allocate from a number or copy shared values without end.
// What the opcodes alone make is checked beforehand against the bound of the
// library's own decoder (loads).
constexpr const char* kRestrictedUnpickler = R"PY(
import _compat_pickle
import gzip as _gzip
import io as _io
import pickle as _pickle
import re as _re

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

# Encodings whose output is at most four bytes a character: pickles use latin-1.
_NARROW_ENCODINGS = frozenset(["latin1", "latin-1", "latin_1", "iso-8859-1", "iso8859-1", "l1", "ascii"])
_TEXT_ENCODINGS = _NARROW_ENCODINGS | {"utf-8", "utf8", "utf_8"}
_FRACTION_TEXT = _re.compile(r"\s*[+-]?\d+(\s*/\s*\d+)?\s*")
_BYTES_LIKE = (bytes, bytearray, memoryview)
# About the 4300 digits that int() converts from text at most.
_MAX_CONVERTED_BITS = 1 << 14


def _refuse(text):
    raise _pickle.UnpicklingError(text)


def _name(func):
    return getattr(func, "__qualname__", type(func).__name__)


class _Budget:
    """What the calls of one item may still make: elements and bytes."""

    def __init__(self, elements, nbytes):
        self.elements = self.max_elements = elements
        self.bytes = self.max_bytes = nbytes

    def take_elements(self, n, func):
        if n > self.elements:
            _refuse(f"{_name(func)}: calls would make more than the {self.max_elements} elements an item may hold")
        self.elements -= n

    def take_bytes(self, n, func):
        if n > self.bytes:
            _refuse(f"{_name(func)}: calls would make more than the {self.max_bytes} bytes an item may hold")
        self.bytes -= n


def _length(value):
    """The items a constructor may copy out of one argument."""
    if isinstance(value, (str, type) + _BYTES_LIKE):
        return 0
    size = getattr(value, "size", None)  # arrays: every item, not the first axis
    if isinstance(size, int):
        return size
    try:
        return len(value)
    except TypeError:
        return 0
    except OverflowError:
        return 1 << 62


def _array_bytes(shape, dtype):
    import numpy
    if isinstance(shape, int):
        shape = (shape,)
    count = 1
    for n in shape:
        count *= max(int(n), 0)
    return count * numpy.dtype(dtype).itemsize


def _encoding(func, encoding, allowed):
    if not isinstance(encoding, str) or encoding.lower() not in allowed:
        _refuse(f"{_name(func)}: encoding {encoding!r} is not decoded")
    return encoding.lower()


def _check_bytes_call(budget, func, args):
    if not args:
        return
    source = args[0]
    if isinstance(source, int):
        budget.take_bytes(max(source, 0), func)
    elif isinstance(source, str):
        encoding = _encoding(func, args[1] if len(args) > 1 else None, _TEXT_ENCODINGS)
        budget.take_bytes(len(source) * (1 if encoding in _NARROW_ENCODINGS else 4), func)
    elif isinstance(source, _BYTES_LIKE):
        budget.take_bytes(len(source), func)


def _check_str_call(budget, func, args):
    if not args or isinstance(args[0], (str, int, float, type(None))):
        return
    if not isinstance(args[0], _BYTES_LIKE) or len(args) < 2:
        _refuse(f"str of a {type(args[0]).__name__} is not decoded")
    _encoding(func, args[1], _TEXT_ENCODINGS)
    budget.take_bytes(4 * len(args[0]), func)


def _check_whole_numbers(func, args):
    """Converting a huge integer to decimal digits or reducing a ratio of two takes
    time that grows with its square."""
    for value in args:
        if isinstance(value, int) and value.bit_length() > _MAX_CONVERTED_BITS:
            _refuse(f"{_name(func)} of an integer of {value.bit_length()} bits is not decoded")


def _check_fraction(func, args):
    for value in args:
        if not (isinstance(value, (int, float)) or isinstance(value, str) and _FRACTION_TEXT.fullmatch(value)):
            _refuse(f"Fraction of {value!r:.40} is not decoded: only whole numbers and their ratios")
    _check_whole_numbers(func, args)


def _check_special(budget, func, args):
    """Callables that make more than their arguments hold, by what they are."""
    name = (getattr(func, "__module__", None), _name(func))
    if func is bytes or func is bytearray:
        _check_bytes_call(budget, func, args)
    elif func is str:
        _check_str_call(budget, func, args)
    elif name == ("_codecs", "encode"):
        encoding = _encoding(func, args[1] if len(args) > 1 else "utf-8", _TEXT_ENCODINGS)
        if not args or not isinstance(args[0], str):
            _refuse(f"encode of a {type(args[0] if args else None).__name__} is not decoded")
        budget.take_bytes(len(args[0]) * (1 if encoding in _NARROW_ENCODINGS else 4), func)
    elif func is int:
        if args and not isinstance(args[0], (str, int, float) + _BYTES_LIKE):
            _refuse(f"int of a {type(args[0]).__name__} is not decoded")
    elif name == ("decimal", "Decimal"):
        _check_whole_numbers(func, args)
    elif name == ("fractions", "Fraction"):
        _check_fraction(func, args)
    elif name[1] == "MaskedArray" and args:
        count = max(_length(args[0]), 1)
        budget.take_bytes(2 * _array_bytes(count, args[2] if len(args) > 2 else None), func)
    elif name[1] == "ndarray" and args:
        budget.take_bytes(_array_bytes(args[0], args[1] if len(args) > 1 else float), func)
    elif name[1] == "_reconstruct" and len(args) == 3:
        budget.take_bytes(_array_bytes(args[1], args[2]), func)
    elif name[1] == "_mareconstruct" and len(args) == 4:
        budget.take_bytes(2 * _array_bytes(args[2], args[3]), func)
    elif name == ("copyreg", "_reconstructor") and len(args) == 3:
        _check_call(budget, args[1], args[2:], {})


def _check_call(budget, func, args, kwargs):
    # No class this unpickler makes is pickled with keyword arguments, and the
    # checks read arguments by position.
    if not isinstance(args, tuple) or kwargs != {}:
        _refuse(f"{_name(func)}: only positional arguments are decoded")
    budget.take_elements(sum(map(_length, args)), func)
    _check_special(budget, func, args)


def _check_state(budget, inst, state):
    """An array's state sets its shape, for which its data is made first."""
    import sys
    numpy = sys.modules.get("numpy")
    if numpy is None or not isinstance(inst, numpy.ndarray) or not isinstance(state, tuple):
        return
    shape, dtype = (state[1], state[2]) if len(state) in (5, 7) else (state[0], state[1]) if len(state) == 4 else ((), float)
    masks = 2 if isinstance(inst, numpy.ma.MaskedArray) else 1
    budget.take_elements(_length(shape), type(inst).__setstate__)
    budget.take_bytes(masks * _array_bytes(shape, dtype), type(inst).__setstate__)


class RestrictedUnpickler(_pickle._Unpickler):
    dispatch = dict(_pickle._Unpickler.dispatch)

    def __init__(self, file, elements, nbytes):
        super().__init__(file)
        self._budget = _Budget(elements, nbytes)

    def find_class(self, module, name):
        # Old protocols name builtins by their Python 2 modules.
        if (module, name) in _compat_pickle.NAME_MAPPING:
            module, name = _compat_pickle.NAME_MAPPING[(module, name)]
        module = _compat_pickle.IMPORT_MAPPING.get(module, module)
        if (module, name) in _ALLOWED:
            return super().find_class(module, name)
        raise _pickle.UnpicklingError(f"global '{module}.{name}' is forbidden")

    def _instantiate(self, klass, args):
        _check_call(self._budget, klass, tuple(args), {})
        super()._instantiate(klass, args)

    def load_reduce(self):
        stack = self.stack
        args = stack.pop()
        func = stack[-1]
        _check_call(self._budget, func, args, {})
        stack[-1] = func(*args)
    dispatch[_pickle.REDUCE[0]] = load_reduce

    def load_newobj(self):
        args = self.stack.pop()
        cls = self.stack.pop()
        _check_call(self._budget, cls, args, {})
        self.append(cls.__new__(cls, *args))
    dispatch[_pickle.NEWOBJ[0]] = load_newobj

    def load_newobj_ex(self):
        kwargs = self.stack.pop()
        args = self.stack.pop()
        cls = self.stack.pop()
        _check_call(self._budget, cls, args, kwargs)
        self.append(cls.__new__(cls, *args, **kwargs))
    dispatch[_pickle.NEWOBJ_EX[0]] = load_newobj_ex

    def load_build(self):
        _check_state(self._budget, self.stack[-2], self.stack[-1])
        _pickle._Unpickler.load_build(self)
    dispatch[_pickle.BUILD[0]] = load_build

    # Only a mapping takes items: an array would turn a range into an array of it.
    def load_setitem(self):
        if not isinstance(self.stack[-3], dict):
            _refuse(f"items set on a {type(self.stack[-3]).__name__}: only a dict takes items")
        _pickle._Unpickler.load_setitem(self)
    dispatch[_pickle.SETITEM[0]] = load_setitem

    def load_setitems(self):
        items = self.pop_mark()
        target = self.stack[-1]
        if not isinstance(target, dict):
            _refuse(f"items set on a {type(target).__name__}: only a dict takes items")
        for i in range(0, len(items), 2):
            target[items[i]] = items[i + 1]
    dispatch[_pickle.SETITEMS[0]] = load_setitems


def loads(data, elements, nbytes):
    try:
        return RestrictedUnpickler(_io.BytesIO(data), elements, nbytes).load()
    except IndexError as e:
        raise _pickle.UnpicklingError(f"unpickling stack underflow ({e})") from None


# gzip.decompress, with the content bounded as it is read.
def decompress(data, limit):
    out = _io.BytesIO()
    with _gzip.GzipFile(fileobj=_io.BytesIO(data)) as f:
        while part := f.read(1 << 20):
            if out.tell() + len(part) > limit:
                raise _gzip.BadGzipFile(f"decompressed content exceeds {limit} bytes")
            out.write(part)
    return out.getvalue()
)PY";

// The functions of the restricted code, made once per process on first use.
PyObject* restricted(PyObject*& cell, const char* function) {
  // Each caller passes its own static cell, so the source runs once per cell, in a fresh
  // dictionary that serves as that copy's globals; decompress and loads therefore hold functions
  // from separate executions.
  if (cell == nullptr) {
    py::dict scope;
    // The embedded code imports modules and calls builtins such as frozenset, isinstance and
    // getattr, and it reaches them through this entry of its globals.
    scope["__builtins__"] = py::module_::import("builtins");
    // Classes and functions defined by the embedded code take this value as their __module__.
    scope["__name__"] = "velloc_restricted_unpickler";
    // An exception while compiling or running the source propagates as error_already_set and
    // leaves the cell empty, so the next call runs the source again. numpy is imported only inside
    // _array_bytes and looked up in sys.modules by _check_state, so items without arrays never
    // need it.
    py::exec(kRestrictedUnpickler, scope);
    // Only "loads" and "decompress" are requested in this file; converting the accessor of a name
    // missing from the scope would throw here.
    py::object f = scope[function];
    // The cell is checked again because running Python code may let another thread fill it first;
    // the first stored function is kept and this one is dropped.
    if (cell == nullptr) cell = f.release().ptr();
  }
  // The reference is borrowed from the cell, which holds it for the rest of the process.
  return cell;
}

// The opcodes of the item against the bound of the library's decoder, before
// the unpickler makes anything of them.
void check_bounds(py::handle data) {
  Py_buffer view;
  // PyBUF_SIMPLE asks for one contiguous run of bytes; an object without the buffer protocol fails
  // here with the interpreter's error already set.
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  // The bound check reads the same bytes the unpickler will read, while the view is still held.
  auto status = calibration::pickle::check_bounds(
      Bytes(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)));
  // The view is released before the outcome is examined, so both the passing and the failing path
  // give it back.
  PyBuffer_Release(&view);
  if (status) return;
  // The error is raised as pickle.UnpicklingError, the class the embedded code's refusals use, so
  // callers catch one class whichever side refused the item.
  py::object error = py::module_::import("pickle").attr("UnpicklingError");
  // The library's detail text becomes the exception's message.
  PyErr_SetString(error.ptr(), status.error().detail.c_str());
  throw py::error_already_set();
}

}  // namespace

// Reads the gzip content in 1 MiB parts and compares the running total with kMaxDecompressedSize
// before writing each part, so the output never exceeds the limit. With a limit of 2.5 MiB, two
// full parts give 2 MiB; a third full part would reach 3 MiB and raises gzip.BadGzipFile before it
// is kept, while a final part of 0.5 MiB that lands exactly on the limit passes.
py::object decompress(py::bytes data) {
  // The function's own cell, filled by restricted on the first call.
  static PyObject* cell = nullptr;
  // The limit is passed on every call because the embedded function takes it as an argument rather
  // than holding it.
  return py::reinterpret_borrow<py::object>(restricted(cell, "decompress"))(data,
                                                                            calibration::gzip::kMaxDecompressedSize);
}

// The bound check runs before the embedded code is executed or called, so an item past the bound
// is refused without running it. Inside the unpickler, SETITEM and SETITEMS accept only a dict as
// target. A BUILD on an ndarray charges its state's shape and data before the state is set: a 5-
// or 7-tuple state gives shape and dtype at positions 1 and 2, a 4-tuple at 0 and 1. A stack
// underflow surfaces as UnpicklingError rather than IndexError.
py::object loads(py::handle data) {
  static PyObject* cell = nullptr;
  // data may be any object with the buffer protocol; the embedded loads wraps it in io.BytesIO.
  check_bounds(data);
  // Each call builds a fresh RestrictedUnpickler, so the budget of kMaxElements elements and
  // kMaxDecompressedSize bytes covers one item and starts full for the next. Every REDUCE, NEWOBJ
  // or class instantiation charges the summed lengths of its arguments to the element budget. Byte
  // and array makers also charge their output size to the byte budget: an ndarray call with shape
  // (1000, 1000) and dtype float64 takes 8,000,000 bytes, and a MaskedArray call counts twice its
  // data's size.
  return py::reinterpret_borrow<py::object>(restricted(cell, "loads"))(data, calibration::pickle::kMaxElements,
                                                                       calibration::gzip::kMaxDecompressedSize);
}

}  // namespace velloc::python_api::restricted_unpickler
