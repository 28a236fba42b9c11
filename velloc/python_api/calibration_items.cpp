#include "velloc/python_api/calibration_items.hpp"

// clang-format off
#include <Python.h>
#include <datetime.h>
// clang-format on

#include <cstring>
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

[[noreturn]] void raise_from_module(const char* module, const char* name, const std::string& text) {
  py::object type = py::module_::import(module).attr(name);
  PyErr_SetString(type.ptr(), text.c_str());
  throw py::error_already_set();
}

// The gzip module's errors: a stream cut short is the EOFError gzip.decompress
// raises for it, everything else (not gzip, corrupt, past the bound) BadGzipFile.
[[noreturn]] void raise_gzip_error(const MiscDataError& error) {
  if (error.detail.find("truncated") != std::string::npos) {
    PyErr_SetString(PyExc_EOFError, error.detail.c_str());
    throw py::error_already_set();
  }
  raise_from_module("gzip", "BadGzipFile", error.detail);
}

// A refusal of the value the item stands for: nullptr with pickle.UnpicklingError set.
PyObject* refuse(const char* text) {
  PyObject* module = PyImport_ImportModule("pickle");
  PyObject* type = module == nullptr ? nullptr : PyObject_GetAttrString(module, "UnpicklingError");
  Py_XDECREF(module);
  if (type == nullptr) return nullptr;
  PyErr_SetString(type, text);
  Py_DECREF(type);
  return nullptr;
}

// Builds each part of the document once: a value reached twice through the memo
// is one object, as the interpreter's unpickler makes it, and so holds no more
// than the decoder's bound. The tree has no cycle and nests at most 64 levels,
// so the recursion is bounded.
class Builder {
 public:
  explicit Builder(const pickle::Document& doc)
      : doc_(doc),
        strings_(doc.string_count()),
        containers_(doc.container_count()),
        arrays_(doc.array_count()),
        big_ints_(doc.big_int_count()),
        complexes_(doc.complex_count()),
        temporals_(doc.temporal_count()),
        scalars_(doc.shared_scalar_count()),
        sizes_(doc, pickle::kMaxElements),
        shapes_(doc) {}

  ~Builder() {
    for (auto* cache : {&strings_, &containers_, &arrays_, &big_ints_, &complexes_, &temporals_, &scalars_})
      for (PyObject* o : *cache) Py_XDECREF(o);
  }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // A new reference, or nullptr with the Python error set.
  PyObject* make(const Value& v) {
    switch (v.kind) {
      case Kind::None:
        Py_RETURN_NONE;
      case Kind::Bool:
        return PyBool_FromLong(static_cast<long>(v.integer));
      case Kind::Int:
        if (v.flags == 0) return PyLong_FromLongLong(v.integer);
        return cached(scalars_, v, &Builder::make_shared_scalar);
      case Kind::BigInt:
        return cached(big_ints_, v, &Builder::make_big_int_part);
      case Kind::Float:
        if (v.flags == 0) return PyFloat_FromDouble(v.real);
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
      case Kind::Date:
      case Kind::Time:
      case Kind::DateTime:
      case Kind::TimeDelta:
      case Kind::TimeZone:
        return cached(temporals_, v, &Builder::make_temporal);
      case Kind::Callable:
      case Kind::DType:
        break;
    }
    // The decoder never leaves these in a value.
    PyErr_SetString(PyExc_SystemError, "calibration item: a value of no decoded form");
    return nullptr;
  }

 private:
  PyObject* cached(std::vector<PyObject*>& cache, const Value& v, PyObject* (Builder::*make_part)(const Value&)) {
    PyObject*& slot = cache[v.ref];
    if (slot == nullptr) slot = (this->*make_part)(v);
    Py_XINCREF(slot);
    return slot;
  }

  PyObject* make_string(const Value& v) {
    const std::string_view s = doc_.string(v);
    const auto n = static_cast<Py_ssize_t>(s.size());
    if (v.kind == Kind::Text) return PyUnicode_DecodeUTF8(s.data(), n, "surrogatepass");
    if (v.kind == Kind::ByteArray) return PyByteArray_FromStringAndSize(s.data(), n);
    // Python 3 reads the byte strings of old protocols as ASCII text.
    if ((v.flags & pickle::kLegacyString) != 0 && is_ascii(s)) return PyUnicode_DecodeASCII(s.data(), n, "strict");
    return PyBytes_FromStringAndSize(s.data(), n);
  }

  static bool is_ascii(std::string_view s) {
    for (char c : s)
      if ((static_cast<unsigned char>(c) & 0x80) != 0) return false;
    return true;
  }

  PyObject* make_shared_scalar(const Value& v) {
    if (v.kind == Kind::Int) return PyLong_FromLongLong(v.integer);
    return PyFloat_FromDouble(v.real);
  }

  PyObject* make_complex(const Value& v) {
    return PyComplex_FromDoubles(doc_.complex(v).real, doc_.complex(v).imag);
  }

  PyObject* make_big_int_part(const Value& v) { return make_big_int(doc_.big_int(v)); }

  static PyObject* make_big_int(const pickle::BigInt& big) {
    if (big.is_text) return PyLong_FromString(big.digits.c_str(), nullptr, 10);
    return _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(big.digits.data()), big.digits.size(), 1, 1);
  }

  PyObject* make_container(const Value& v) {
    const auto items = doc_.items(v);
    const auto n = static_cast<Py_ssize_t>(items.size());
    switch (v.kind) {
      case Kind::List:
        return fill_sequence(PyList_New(n), items, [](PyObject* o, Py_ssize_t i, PyObject* x) {
          PyList_SET_ITEM(o, i, x);
        });
      case Kind::Tuple:
        return fill_sequence(PyTuple_New(n), items, [](PyObject* o, Py_ssize_t i, PyObject* x) {
          PyTuple_SET_ITEM(o, i, x);
        });
      case Kind::Dict:
        return fill_mapping(PyDict_New(), items);
      case Kind::OrderedDict: {
        static PyObject* cell = nullptr;
        PyObject* type = python_libs::cached(cell, "collections", "OrderedDict");
        return fill_mapping(PyObject_CallNoArgs(type), items);
      }
      case Kind::Set:
        return fill_set(PySet_New(nullptr), items);
      default:
        return fill_set(PyFrozenSet_New(nullptr), items);
    }
  }

  template <class Put>
  PyObject* fill_sequence(PyObject* out, std::span<const Value> items, Put put) {
    if (out == nullptr) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyObject* x = make(items[i]);
      if (x == nullptr) return drop(out);
      put(out, static_cast<Py_ssize_t>(i), x);
    }
    return out;
  }

  PyObject* fill_mapping(PyObject* out, std::span<const Value> items) {
    if (out == nullptr) return nullptr;
    calibration_keys::Insertions keys(shapes_, items, 2);
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
      if (!charge_hashed(items[i])) return drop(out);
      PyObject* key = make(items[i]);
      if (key == nullptr) return drop(out);
      PyObject* value = make(items[i + 1]);
      const Py_ssize_t before = PyDict_GET_SIZE(out);
      bool ok = value != nullptr && admitted(keys.before(items[i], key)) && PyObject_SetItem(out, key, value) == 0;
      ok = ok && admitted(keys.after(key, PyDict_GET_SIZE(out) != before));
      Py_DECREF(key);
      Py_XDECREF(value);
      if (!ok) return drop(out);
    }
    return out;
  }

  PyObject* fill_set(PyObject* out, std::span<const Value> items) {
    if (out == nullptr) return nullptr;
    calibration_keys::Insertions keys(shapes_, items, 1);
    for (const Value& item : items) {
      if (!charge_hashed(item)) return drop(out);
      PyObject* x = make(item);
      const Py_ssize_t before = x == nullptr ? 0 : PySet_GET_SIZE(out);
      const bool ok = x != nullptr && admitted(keys.before(item, x)) && PySet_Add(out, x) == 0 &&
                      admitted(keys.after(x, PySet_GET_SIZE(out) != before));
      Py_XDECREF(x);
      if (!ok) return drop(out);
    }
    return out;
  }

  // A key is hashed and compared (and a tuple's hash is not kept): each
  // insertion is charged the key's size written out, so that a few shared bytes
  // cannot stand for billions of values to hash, nor long texts to compare.
  bool charge_hashed(const Value& key) {
    const std::uint64_t size = sizes_.of(key);
    if (size <= pickle::kMaxElements - hashed_) {
      hashed_ += size;
      return true;
    }
    refuse(kHashedTooMuch.c_str());
    return false;
  }

  // Whether the key rules let an insertion go on; a key without a hash has its
  // Python error set already.
  static bool admitted(calibration_keys::Admission admission) {
    switch (admission) {
      case calibration_keys::Admission::Fits:
        return true;
      case calibration_keys::Admission::Flooded:
        refuse(kFlooded.c_str());
        return false;
      case calibration_keys::Admission::Shared:
        refuse(kShared);
        return false;
      case calibration_keys::Admission::Failed:
        break;
    }
    return false;
  }

  inline static const std::string kHashedTooMuch =
      "pickle: dict keys and set elements hold more than " + std::to_string(pickle::kMaxElements) +
      " values written out without sharing, too many to hash";
  inline static const std::string kFlooded = "pickle: more than " +
                                             std::to_string(pickle::HashGroups::kMaxPerHash) +
                                             " distinct keys of one hash value in one dict or set: each insertion "
                                             "would compare them all (hash flooding)";
  static constexpr const char* kShared =
      "pickle: a dict key or set element that is a frozenset or a tuple holding a container shares its hash value "
      "with another key of the same dict or set: comparing them would go into the containers they hold (only "
      "scalars and tuples of scalars may share a hash)";

  static PyObject* drop(PyObject* o) {
    Py_DECREF(o);
    return nullptr;
  }

  // An array of the checked dtype and shape, made empty by numpy and filled
  // with the data's bytes, which were checked to be exactly shape x itemsize.
  PyObject* make_array(const Value& v) {
    const pickle::Array& a = doc_.array(v);
    static PyObject* empty_cell = nullptr;
    PyObject* empty = python_libs::cached(empty_cell, "numpy", "empty");
    try {
      py::tuple shape(a.shape.size());
      for (std::size_t i = 0; i < a.shape.size(); ++i) shape[i] = py::int_(a.shape[i]);
      py::object array = py::reinterpret_borrow<py::object>(empty)(shape, py::str(a.type.text()),
                                                                   py::str(a.fortran ? "F" : "C"));
      if (!copy_into(array, doc_.data(a), a.swap_unit)) return nullptr;
      if (a.read_only) array.attr("flags").attr("writeable") = py::bool_(false);
      if (v.kind == Kind::Array) return array.release().ptr();
      return PyObject_GetItem(array.ptr(), py::tuple().ptr());
    } catch (py::error_already_set& e) {
      e.restore();
      return nullptr;
    }
  }

  static bool copy_into(const py::object& array, std::string_view data, std::size_t swap_unit) {
    if (data.empty()) return true;
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_ANY_CONTIGUOUS) != 0) return false;
    const bool fits = static_cast<std::size_t>(view.len) == data.size();
    if (fits && swap_unit == 0) std::memcpy(view.buf, data.data(), data.size());
    if (fits && swap_unit != 0) swapped_copy(static_cast<char*>(view.buf), data, swap_unit);
    PyBuffer_Release(&view);
    if (!fits) PyErr_SetString(PyExc_SystemError, "calibration item: numpy array of another size than its data");
    return fits;
  }

  static void swapped_copy(char* out, std::string_view data, std::size_t unit) {
    for (std::size_t at = 0; at + unit <= data.size(); at += unit)
      for (std::size_t k = 0; k < unit; ++k) out[at + k] = data[at + unit - 1 - k];
  }

  PyObject* make_temporal(const Value& v) {
    if (PyDateTimeAPI == nullptr) {
      PyDateTime_IMPORT;
      if (PyDateTimeAPI == nullptr) return nullptr;
    }
    const pickle::Temporal& t = doc_.temporal(v);
    auto f = [&t](int i) { return static_cast<int>(t.fields[i]); };
    for (std::int64_t field : t.fields)
      if (field < INT32_MIN || field > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "datetime field out of range");
        return nullptr;
      }
    const auto* api = PyDateTimeAPI;
    switch (v.kind) {
      case Kind::Date:
        return api->Date_FromDate(f(0), f(1), f(2), api->DateType);
      case Kind::TimeDelta:
        return api->Delta_FromDelta(f(0), f(1), f(2), 1, api->DeltaType);
      case Kind::TimeZone:
        return make_timezone(t);
      default:
        break;
    }
    PyObject* zone = t.zone.kind == Kind::None ? Py_NewRef(Py_None) : make(t.zone);
    if (zone == nullptr) return nullptr;
    PyObject* out = v.kind == Kind::Time
                        ? api->Time_FromTimeAndFold(f(0), f(1), f(2), f(3), zone, t.fold, api->TimeType)
                        : api->DateTime_FromDateAndTimeAndFold(f(0), f(1), f(2), f(3), f(4), f(5), f(6), zone,
                                                               t.fold, api->DateTimeType);
    Py_DECREF(zone);
    return out;
  }

  PyObject* make_timezone(const pickle::Temporal& t) {
    const auto* api = PyDateTimeAPI;
    PyObject* offset = api->Delta_FromDelta(static_cast<int>(t.fields[0]), static_cast<int>(t.fields[1]),
                                            static_cast<int>(t.fields[2]), 1, api->DeltaType);
    if (offset == nullptr) return nullptr;
    PyObject* name = t.name.kind == Kind::Text ? make(t.name) : nullptr;
    if (t.name.kind == Kind::Text && name == nullptr) return drop(offset);
    PyObject* out = api->TimeZone_FromTimeZone(offset, name);
    Py_DECREF(offset);
    Py_XDECREF(name);
    return out;
  }

  const pickle::Document& doc_;
  std::vector<PyObject*> strings_;
  std::vector<PyObject*> containers_;
  std::vector<PyObject*> arrays_;
  std::vector<PyObject*> big_ints_;
  std::vector<PyObject*> complexes_;
  std::vector<PyObject*> temporals_;
  std::vector<PyObject*> scalars_;
  pickle::WrittenSizes sizes_;
  pickle::KeyShapes shapes_;
  std::uint64_t hashed_ = 0;
};

// What an item that the grammar admits still cannot be as a Python value (an
// unhashable key, a date out of range, too many digits) is refused as well.
[[noreturn]] void raise_refused_value() {
  py::error_already_set cause;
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
  PyObject* value = nullptr;
  {
    CollectorPause pause;
    Builder builder(*doc);
    value = builder.make(doc->root());
  }
  if (value == nullptr) raise_refused_value();
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace velloc::python_api::calibration_items
