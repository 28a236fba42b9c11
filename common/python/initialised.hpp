// Guards for the classes of the module against instances whose native state
// was never made. Python can create an instance without running its __init__
// (`Acquisition.__new__(Acquisition)`); the binding layer then hands its
// methods raw memory. And it ignores a second __init__ on a live instance, which
// would silently keep the old state.
#pragma once

#include <pybind11/pybind11.h>

namespace common::python::initialised {

// Raises TypeError "<Class>.__init__() was not called" unless the native state
// of `self`, an instance of a class bound here, was made by its __init__.
void require(pybind11::handle self);

// Replaces the class's __init__ by one that raises TypeError "<Class> is
// already initialised" on a live instance and otherwise calls the original.
// `doc` gives the text signature, as "__init__(self, root)\n--\n\n" (no "$": the
// function is bound to its own data, not to the instance).
void refuse_second_init(pybind11::handle cls, const char* doc);

// The argument conversion of a bound class `T`: every method, property and
// conversion that takes a `T` refuses an instance whose __init__ never ran.
template <class T>
class Caster : public pybind11::detail::type_caster_base<T> {
 public:
  bool load(pybind11::handle src, bool convert) {
    if (src && pybind11::isinstance<T>(src)) require(src);
    return pybind11::detail::type_caster_base<T>::load(src, convert);
  }
};

}  // namespace common::python::initialised
