#include "velloc/python_api/calibration_items.hpp"

// clang-format off
#include <Python.h>
#include <datetime.h>
// clang-format on

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "velloc/calibration/gzip.hpp"
#include "velloc/calibration/pickle.hpp"
#include "velloc/calibration/pickle_hashing.hpp"
#include "velloc/python_api/calibration_keys.hpp"
#include "velloc/python_api/python_libs.hpp"

namespace velloc::python_api::calibration_items {
namespace py = pybind11;
namespace pickle = calibration::pickle;
using pickle::Kind;
using pickle::Value;

namespace {

// Raises the Python error that has been set; kept out of the paths of the
// millions of numbers a table holds.
[[noreturn, gnu::cold, gnu::noinline]] void raise_reported() { throw py::error_already_set(); }

[[noreturn]] void raise_from_module(const char* module, const char* name, const std::string& text) {
  py::object type = py::module_::import(module).attr(name);
  PyErr_SetString(type.ptr(), text.c_str());
  raise_reported();
}

// The gzip module's errors: a stream cut short is the EOFError gzip.decompress
// raises for it, everything else (not gzip, corrupt, past the bound) BadGzipFile.
[[noreturn]] void raise_gzip_error(const MiscDataError& error) {
  if (error.detail.find("truncated") != std::string::npos) {
    PyErr_SetString(PyExc_EOFError, error.detail.c_str());
    raise_reported();
  }
  raise_from_module("gzip", "BadGzipFile", error.detail);
}

// A new reference that the C API returned, owned, or the error it reported raised.
inline py::object owned(PyObject* o) {
  if (o == nullptr) [[unlikely]]
    raise_reported();
  return py::reinterpret_steal<py::object>(o);
}

// A refusal of the value the item stands for.
[[noreturn]] void refuse(const std::string& text) { raise_from_module("pickle", "UnpicklingError", text); }

// Builds each part of the document once: a value reached twice through the memo
// is one object, as the interpreter's unpickler makes it, and so holds no more
// than the decoder's bound. The tree has no cycle and nests at most 64 levels,
// so the recursion is bounded. Every reference is held by an owning handle, so
// that a failure anywhere (a Python error or a C++ exception such as
// std::bad_alloc, both raised through) releases all that was built.
class Builder {
 public:
  explicit Builder(const pickle::Document& doc)
      : doc_(doc),
        strings_(doc.string_count()),
        containers_(doc.container_count()),
        arrays_(doc.array_count()),
        dtypes_(doc.dtype_count()),
        big_ints_(doc.big_int_count()),
        complexes_(doc.complex_count()),
        temporals_(doc.temporal_count()),
        scalars_(doc.shared_scalar_count()),
        keys_(doc, pickle::kMaxElements) {
    make_integer_texts();
  }

  py::object make(const Value& v) {
    switch (v.kind) {
      case Kind::None:
        return py::none();
      case Kind::Bool:
        return py::bool_(v.integer != 0);
      case Kind::Int:
        if (v.flags == 0) return owned(PyLong_FromLongLong(v.integer));
        return cached(scalars_, v, &Builder::make_shared_scalar);
      case Kind::BigInt:
        return cached(big_ints_, v, &Builder::make_big_int_part);
      case Kind::Float:
        if (v.flags == 0) return owned(PyFloat_FromDouble(v.real));
        return cached(scalars_, v, &Builder::make_shared_scalar);
      case Kind::Complex:
        return cached(complexes_, v, &Builder::make_complex);
      case Kind::Text:
      case Kind::Bytes:
      case Kind::ByteArray:
        return cached(strings_, v, &Builder::make_string);
      case Kind::List:
      case Kind::Tuple:
      case Kind::Dict:
      case Kind::Set:
      case Kind::FrozenSet:
      case Kind::OrderedDict:
        return cached(containers_, v, &Builder::make_container);
      case Kind::Array:
      case Kind::Scalar:
        return cached(arrays_, v, &Builder::make_array);
      case Kind::DType:
        return cached(dtypes_, v, &Builder::make_dtype);
      case Kind::Date:
      case Kind::Time:
      case Kind::DateTime:
      case Kind::TimeDelta:
      case Kind::TimeZone:
        return cached(temporals_, v, &Builder::make_temporal);
      case Kind::Callable:
        break;
    }
    // The decoder never leaves these in a value.
    PyErr_SetString(PyExc_SystemError, "calibration item: a value of no decoded form");
    raise_reported();
  }

 private:
  using Cache = std::vector<py::object>;

  py::object cached(Cache& cache, const Value& v, py::object (Builder::*make_part)(const Value&)) {
    py::object& slot = cache[v.ref];
    if (!slot) slot = (this->*make_part)(v);
    return slot;
  }

  py::object make_string(const Value& v) {
    const std::string_view s = doc_.string(v);
    const auto n = static_cast<Py_ssize_t>(s.size());
    if (v.kind == Kind::Text) return owned(PyUnicode_DecodeUTF8(s.data(), n, "surrogatepass"));
    if (v.kind == Kind::ByteArray) return owned(PyByteArray_FromStringAndSize(s.data(), n));
    // Python 3 reads the byte strings of old protocols as ASCII text.
    if ((v.flags & pickle::kLegacyString) != 0 && is_ascii(s))
      return owned(PyUnicode_DecodeASCII(s.data(), n, "strict"));
    if (n == 1 && (v.flags & pickle::kEncodedBytes) == 0) return read_single_byte(s[0]);
    return owned(PyBytes_FromStringAndSize(s.data(), n));
  }

  // The interpreter's shared object of a single byte is given only to bytes
  // made of a text: a byte string read from the item is a new object each time.
  static py::object read_single_byte(char byte) {
    py::object out = owned(PyBytes_FromStringAndSize(nullptr, 1));
    PyBytes_AS_STRING(out.ptr())[0] = byte;
    return out;
  }

  static bool is_ascii(std::string_view s) {
    for (char c : s)
      if ((static_cast<unsigned char>(c) & 0x80) != 0) return false;
    return true;
  }

  py::object make_shared_scalar(const Value& v) {
    if (v.kind == Kind::Int) return owned(PyLong_FromLongLong(v.integer));
    return owned(PyFloat_FromDouble(v.real));
  }

  py::object make_complex(const Value& v) {
    return owned(PyComplex_FromDoubles(doc_.complex(v).real, doc_.complex(v).imag));
  }

  // The interpreter makes each integer text of the item as it reads it, and
  // refuses one of more digits than its limit, also where the value does not
  // hold it: they are made first, for the value to take where it does. The
  // limit is the interpreter's setting, so this is left to making them.
  void make_integer_texts() {
    for (std::size_t i = 0; i < big_ints_.size(); ++i) {
      Value v;
      v.kind = Kind::BigInt;
      v.ref = static_cast<std::uint32_t>(i);
      if (doc_.big_int(v).is_text) big_ints_[i] = make_big_int_part(v);
    }
  }

  py::object make_big_int_part(const Value& v) {
    const pickle::BigInt& big = doc_.big_int(v);
    if (big.is_text) return owned(PyLong_FromString(big.digits.c_str(), nullptr, 10));
    return owned(
        _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(big.digits.data()), big.digits.size(), 1, 1));
  }

  py::object make_container(const Value& v) {
    const auto items = doc_.items(v);
    const auto n = static_cast<Py_ssize_t>(items.size());
    switch (v.kind) {
      case Kind::List:
        return fill_sequence(owned(PyList_New(n)), items, [](PyObject* o, Py_ssize_t i, PyObject* x) {
          PyList_SET_ITEM(o, i, x);
        });
      case Kind::Tuple:
        return fill_sequence(owned(PyTuple_New(n)), items, [](PyObject* o, Py_ssize_t i, PyObject* x) {
          PyTuple_SET_ITEM(o, i, x);
        });
      case Kind::Dict:
        return fill_mapping(owned(PyDict_New()), v);
      case Kind::OrderedDict: {
        static PyObject* cell = nullptr;
        PyObject* type = python_libs::cached(cell, "collections", "OrderedDict");
        return fill_mapping(owned(PyObject_CallNoArgs(type)), v);
      }
      case Kind::Set:
        return fill_set(owned(PySet_New(nullptr)), v);
      default:
        return fill_set(owned(PyFrozenSet_New(nullptr)), v);
    }
  }

  // The sequence's slots are empty until put, which its release allows.
  template <class Put>
  py::object fill_sequence(py::object out, std::span<const Value> items, Put put) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* x = make_placed(items[i]);
      if (x == nullptr) raise_reported();
      put(out.ptr(), static_cast<Py_ssize_t>(i), x);
    }
    return out;
  }

  // A new reference to put into a sequence at once. The plain numbers of a
  // table, nearly all of its values, are made without a handle: nothing
  // between their making and their placing can fail.
  PyObject* make_placed(const Value& v) {
    if (v.kind == Kind::Float && v.flags == 0) return PyFloat_FromDouble(v.real);
    if (v.kind == Kind::Int && v.flags == 0) return PyLong_FromLongLong(v.integer);
    return make(v).release().ptr();
  }

  py::object fill_mapping(py::object out, const Value& v) {
    const auto items = doc_.items(v);
    calibration_keys::Insertions keys(keys_, v);
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      admit(keys.charge(items[i]));
      const py::object key = make(items[i]);
      const py::object value = make(items[i + 1]);
      admit(keys.before(key.ptr()));
      const Py_ssize_t before = PyDict_GET_SIZE(out.ptr());
      if (PyObject_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) raise_reported();
      admit(keys.after(PyDict_GET_SIZE(out.ptr()) != before));
    }
    return out;
  }

  py::object fill_set(py::object out, const Value& v) {
    calibration_keys::Insertions keys(keys_, v);
    for (const Value& item : doc_.items(v)) {
      admit(keys.charge(item));
      const py::object x = make(item);
      admit(keys.before(x.ptr()));
      const Py_ssize_t before = PySet_GET_SIZE(out.ptr());
      if (PySet_Add(out.ptr(), x.ptr()) != 0) raise_reported();
      admit(keys.after(PySet_GET_SIZE(out.ptr()) != before));
    }
    keys.finish();
    return out;
  }

  // Refuses an insertion that the key rules do not let go on.
  static void admit(pickle::KeyVerdict verdict) {
    switch (verdict) {
      case pickle::KeyVerdict::Fits:
        return;
      case pickle::KeyVerdict::TooMuch:
        refuse(kHashedTooMuch);
      case pickle::KeyVerdict::Flooded:
        refuse(kFlooded);
      case pickle::KeyVerdict::Shared:
        break;
    }
    refuse(kShared);
  }

  // Each insertion is charged the key's size written out, so that a few shared
  // bytes cannot stand for billions of values to hash, nor long texts to
  // compare, and as much again for each key of its hash it may be compared with.
  inline static const std::string kHashedTooMuch =
      "pickle: hashing and comparing the dict keys and set elements would take more than " +
      std::to_string(pickle::kMaxElements) + " values written out without sharing (a comparison through numpy " +
      std::to_string(pickle::HashGroups::kNumpyComparison) + " times the size compared)";
  inline static const std::string kFlooded = "pickle: more than " +
                                             std::to_string(pickle::HashGroups::kMaxPerHash) +
                                             " distinct keys of one hash value in one dict or set: each insertion "
                                             "would compare them all (hash flooding)";
  static constexpr const char* kShared =
      "pickle: a dict key or set element that holds a frozenset of elements of one hash value shares its hash value "
      "with another key of the same dict or set: comparing them would look elements up among their colliding "
      "siblings, level after level (only keys without such a frozenset may share a hash)";

  // numpy makes the array or scalar as it does under pickle.loads, of the same
  // parts (buffers and dtypes made once, as shared as in the item), so that its
  // views, flags and byte order are those: a view of a bytearray or bytes given
  // to _frombuffer, a view of state data past numpy's copying size. The decoder
  // checked every part, shapes and lengths included.
  py::object make_array(const Value& v) {
    const pickle::Array& a = doc_.array(v);
    if (!a.complete) {
      PyErr_SetString(PyExc_SystemError, "calibration item: a numpy array without its state");
      raise_reported();
    }
    const auto parts = doc_.items(a.parts);
    switch (a.form) {
      case pickle::ArrayForm::FromBuffer: {
        static PyObject* frombuffer_cell = nullptr;
        const py::handle frombuffer = python_libs::cached(frombuffer_cell, "numpy", "frombuffer");
        const py::object flat = frombuffer(make(parts[0]), py::arg("dtype") = make(parts[1]));
        return flat.attr("reshape")(make(parts[2]), py::arg("order") = make(parts[3]));
      }
      case pickle::ArrayForm::State: {
        static PyObject* reconstruct_cell = nullptr;
        static PyObject* ndarray_cell = nullptr;
        const py::handle reconstruct = python_libs::cached(reconstruct_cell, "numpy.core.multiarray", "_reconstruct");
        const py::handle ndarray = python_libs::cached(ndarray_cell, "numpy", "ndarray");
        py::object array = reconstruct(ndarray, py::make_tuple(0), py::bytes("b"));
        array.attr("__setstate__")(make(a.parts));
        return array;
      }
      case pickle::ArrayForm::Scalar:
        break;
    }
    static PyObject* scalar_cell = nullptr;
    const py::handle scalar = python_libs::cached(scalar_cell, "numpy.core.multiarray", "scalar");
    return scalar(make(parts[0]), make(parts[1]));
  }

  py::object make_dtype(const Value& v) {
    const pickle::NumpyDType& d = doc_.dtype(v);
    static PyObject* dtype_cell = nullptr;
    PyObject* type = python_libs::cached(dtype_cell, "numpy", "dtype");
    py::object dtype = owned(PyObject_Call(type, make(d.args).ptr(), nullptr));
    if (d.state.kind == Kind::Tuple) dtype.attr("__setstate__")(make(d.state));
    return dtype;
  }

  py::object make_temporal(const Value& v) {
    if (PyDateTimeAPI == nullptr) {
      PyDateTime_IMPORT;
      if (PyDateTimeAPI == nullptr) raise_reported();
    }
    const pickle::Temporal& t = doc_.temporal(v);
    auto f = [&t](int i) { return static_cast<int>(t.fields[i]); };
    for (std::int64_t field : t.fields)
      if (field < INT32_MIN || field > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "datetime field out of range");
        raise_reported();
      }
    const auto* api = PyDateTimeAPI;
    switch (v.kind) {
      case Kind::Date:
        return owned(api->Date_FromDate(f(0), f(1), f(2), api->DateType));
      case Kind::TimeDelta:
        return owned(api->Delta_FromDelta(f(0), f(1), f(2), 1, api->DeltaType));
      case Kind::TimeZone:
        return make_timezone(t);
      default:
        break;
    }
    const py::object zone = t.zone.kind == Kind::None ? py::none() : make(t.zone);
    if (v.kind == Kind::Time)
      return owned(api->Time_FromTimeAndFold(f(0), f(1), f(2), f(3), zone.ptr(), t.fold, api->TimeType));
    return owned(api->DateTime_FromDateAndTimeAndFold(f(0), f(1), f(2), f(3), f(4), f(5), f(6), zone.ptr(), t.fold,
                                                      api->DateTimeType));
  }

  // The interpreter's timezone keeps the timedelta it is given (the item's own,
  // shared where the item shares it), and gives its UTC for a zero offset
  // without a name: the same call does both here.
  py::object make_timezone(const pickle::Temporal& t) {
    const py::object offset = make(t.zone);
    const py::object name = t.name.kind == Kind::Text ? make(t.name) : py::object();
    return owned(PyDateTimeAPI->TimeZone_FromTimeZone(offset.ptr(), name.ptr()));
  }

  const pickle::Document& doc_;
  Cache strings_;
  Cache containers_;
  Cache arrays_;
  Cache dtypes_;
  Cache big_ints_;
  Cache complexes_;
  Cache temporals_;
  Cache scalars_;
  pickle::KeyWork keys_;
};

// What an item that the grammar admits still cannot be as a Python value (an
// unhashable key, a date out of range, too many digits) is refused as well.
[[noreturn]] void raise_refused_value(const py::error_already_set& cause) {
  if (!cause.matches(PyExc_TypeError) && !cause.matches(PyExc_ValueError) && !cause.matches(PyExc_OverflowError))
    throw cause;
  py::object type = py::module_::import("pickle").attr("UnpicklingError");
  const std::string text = "pickle: " + std::string(py::str(cause.value()));
  PyErr_SetString(type.ptr(), text.c_str());
  py::error_already_set refused;
  PyException_SetCause(refused.value().ptr(), cause.value().inc_ref().ptr());
  throw refused;
}

// The cycle collector held off while the value is built. The value is a tree
// (the decoder refused any cycle) of new objects and the build runs no code of
// the item, so a collection in the middle could free nothing it makes, yet each
// one would walk the containers made so far: a table of tens of thousands of
// lists paid for dozens of them. The counts go on, so the first allocation
// after the build collects as it would have.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace

py::object load(Bytes item) {
  common::Result<pickle::Document, MiscDataError> doc = common::Err{MiscDataError(MiscDataError::Kind::Unknown)};
  std::optional<MiscDataError> gzip_error;
  {
    py::gil_scoped_release release;
    auto content = calibration::gzip::decompress(item);
    if (!content) gzip_error = std::move(content).error();
    else doc = pickle::decode(std::move(*content));
  }
  if (gzip_error) raise_gzip_error(*gzip_error);
  if (!doc) raise_from_module("pickle", "UnpicklingError", doc.error().detail);
  CollectorPause pause;
  try {
    Builder builder(*doc);
    return builder.make(doc->root());
  } catch (const py::error_already_set& e) {
    raise_refused_value(e);
  }
}

}  // namespace velloc::python_api::calibration_items
