// Argument conversions shared by the Python modules. They follow the modules' own
// rules where pybind11's defaults differ: paths are only str or pathlib.Path, a
// negative unsigned index is an OverflowError, a flag is only a real bool, and
// a wrong type is a TypeError that names the argument.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace common::python::convert {

// The text of a str, or of a pathlib.Path's __str__, as the file system's bytes
// (undecodable names survive through surrogate escapes). A NUL inside is a
// ValueError: the system calls would silently cut the path there.
std::filesystem::path to_path(pybind11::handle value, const char* argument);
std::uint64_t to_unsigned(pybind11::handle value, const char* argument);
bool to_bool(pybind11::handle value, const char* argument);
// Any sequence of unsigned ints except a str.
std::vector<std::uint64_t> to_indices(pybind11::handle value, const char* argument);

// Raises TypeError "argument '<argument>': expected <expected>, got '<type>'".
[[noreturn]] void type_error(pybind11::handle value, const char* argument, const char* expected);

}  // namespace common::python::convert
