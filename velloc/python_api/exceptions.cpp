/*
 * Builds the module's four exception classes on first use and turns the store's error values into
 * Python exceptions. Every raise path ends in raise(PyObject*, string_view). That function decodes
 * the message as UTF-8 with replacement, sets the interpreter's error indicator and throws
 * pybind11::error_already_set, which pybind11 hands back to Python. Store errors map either to
 * built-in classes such as OSError, ValueError and IndexError, or to the module's own classes from
 * type_object_raw, whose cells last for the process.
 */
#include "velloc/python_api/exceptions.hpp"

#include <array>
#include <exception>
#include <string>

namespace velloc::python_api::exceptions {
namespace py = pybind11;

PyObject* type_object_raw(Class cls) {
  // There is one cell per Class, filled on first use and never released, so the same class object
  // comes back for the rest of the process; callers receive a borrowed reference.
  static std::array<PyObject*, 4> cells{};
  static constexpr std::array<const char*, 4> names{"acquisition.FullChunkError", "acquisition.MetadataError",
                                                    "acquisition.ParsingError", "acquisition.ExportError"};
  // The enumerators index both arrays in declaration order, so names[i] is the qualified name of
  // Class i: ParsingError is 2 and gives "acquisition.ParsingError".
  auto i = static_cast<std::size_t>(cls);
  if (cells[i] == nullptr) {
    // Left empty when the interpreter cannot make the type, so a later raise tries again.
    cells[i] = PyErr_NewException(names[i], PyExc_Exception, nullptr);
    if (cells[i] == nullptr) throw py::error_already_set();
  }
  return cells[i];
}

void raise(PyObject* type, std::string_view message) {
  // Carried texts come from the operating system; never fail on their bytes.
  py::object text = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) throw py::error_already_set();
  // The decoded text becomes the exception's single argument, so str() of the raised error gives
  // that text.
  PyErr_SetObject(type, text.ptr());
  throw py::error_already_set();
}

void raise(Class cls, std::string_view message) { raise(type_object_raw(cls), message); }

void raise_acquisition_error(const AcquisitionError& error) {
  using K = AcquisitionError::Kind;
  // Every case calls a [[noreturn]] raise, so none falls through; Unknown, and any value not
  // listed here, reach the generic OSError below.
  switch (error.kind) {
    case K::InvalidPath:
      raise(PyExc_FileNotFoundError, "Invalid path");
    case K::AlreadyExists:
      raise(PyExc_FileExistsError, "Acquisition already exists");
    case K::CreationError:
      raise(PyExc_OSError, "Could not create acquisition");
    case K::AccessError:
      // Only this kind appends the error's detail, and the replacing UTF-8 decode in raise keeps
      // that detail printable.
      raise(PyExc_OSError, "Could not read acquisition: " + error.detail);
    case K::IndexOutOfBounds:
      raise(PyExc_IndexError, "Index out of bounds");
    case K::FullChunk:
      raise(Class::FullChunkError, "Chunk capacity exceeded");
    case K::WriteError:
      raise(PyExc_OSError, "Failed to write data");
    case K::MetadataMissing:
      raise(Class::MetadataError, "Acquisition is missing metadata");
    case K::MetadataAlreadyWritten:
      raise(Class::MetadataError, "Cannot write metadata twice");
    case K::InvalidMetadata:
      raise(PyExc_ValueError, "Invalid metadata");
    case K::NoSuchMiscData:
      raise(PyExc_ValueError, "No such misc data");
    case K::OutOfResources:
      raise(PyExc_OSError, "Could not open acquisition: out of file descriptors or memory");
    case K::Unknown:
      break;
  }
  raise(PyExc_OSError, "Unknown error");
}

void raise_parsing_error(ParsingError error) {
  raise(Class::ParsingError, "Failed to parse event: " + std::string(display(error)));
}

void raise_metadata_error(const MetadataError& error) {
  raise(Class::MetadataError, "Could not process metadata: " + std::string(error.display()));
}

void raise_export_error(const ExportError& error) {
  raise(Class::ExportError, "Could not export: " + std::string(error.display()));
}

void reserve_thread_state() noexcept {
  // Declared pure: a result left unused would let the call go.
  [[maybe_unused]] volatile int pending = std::uncaught_exceptions();
}

bool must_propagate(const py::error_already_set& error) {
  // matches compares by class hierarchy, so subclasses of these two exceptions are let through as
  // well.
  return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

}  // namespace velloc::python_api::exceptions
