// The reader module's exceptions: the four classes of its own, made on first
// use and kept for the process, and the translation of the store's errors.
// Each raise_* sets the Python error and throws pybind11::error_already_set.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "velloc/error.hpp"

namespace velloc::python_api::exceptions {

enum class Class { FullChunkError, MetadataError, ParsingError, ExportError };

// The class object, created with the qualified name "acquisition.<name>" the
// first time it is needed. Borrowed reference.
PyObject* type_object_raw(Class cls);

[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise(Class cls, std::string_view message);

[[noreturn]] void raise_acquisition_error(const AcquisitionError& error);
[[noreturn]] void raise_parsing_error(ParsingError error);
[[noreturn]] void raise_metadata_error(const MetadataError& error);
[[noreturn]] void raise_export_error(const ExportError& error);

// Makes the calling thread's C++ exception state; called first by each read
// that may fail for want of memory. The C++ runtime is loaded with the module,
// after the interpreter started, so each thread gets that state on its first
// throw, from the heap: where that throw comes from a read that spent the heap,
// the C library ends the process rather than fail the allocation.
void reserve_thread_state() noexcept;

// Exceptions that stop the program rather than describe a failed read: code
// that discards errors (listing, iteration) lets these through.
bool must_propagate(const pybind11::error_already_set& error);

}  // namespace velloc::python_api::exceptions
