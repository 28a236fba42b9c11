/*
 * Makes sure bound instances have their native state built exactly once. require reads the
 * pybind11 holder flag of an instance. refuse_second_init installs init_once as the class's
 * __init__, carrying the original __init__ and the class in a tuple. A repeat call on a built
 * instance then fails, and every other call reaches the original.
 */
#include "common/python/initialised.hpp"

#include <cstring>

namespace common::python::initialised {
namespace py = pybind11;
namespace {

// The class name without the module, as in "Acquisition".
const char* class_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot != nullptr ? dot + 1 : type->tp_name;
}

bool is_initialised(py::handle self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
  // This holds only for instances of pybind11-bound classes, whose object layout the cast assumes.
  return instance->get_value_and_holder().holder_constructed();
}

// `bound` is the pair (original __init__, class); `args` starts with the instance.
PyObject* init_once(PyObject* bound, PyObject* args, PyObject* kwargs) {
  PyObject* init = PyTuple_GET_ITEM(bound, 0);
  auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(bound, 1));
  if (PyTuple_GET_SIZE(args) > 0) {
    PyObject* self = PyTuple_GET_ITEM(args, 0);
    // An object of another type is passed on untouched, so the original __init__ can reject it
    // itself.
    if (PyObject_TypeCheck(self, cls) && is_initialised(self)) {
      PyErr_Format(PyExc_TypeError, "%s is already initialised", class_name(cls));
      return nullptr;
    }
  }
  return PyObject_Call(init, args, kwargs);
}

}  // namespace

void require(py::handle self) {
  if (is_initialised(self)) return;
  PyErr_Format(PyExc_TypeError, "%s.__init__() was not called", class_name(Py_TYPE(self.ptr())));
  throw py::error_already_set();
}

void refuse_second_init(py::handle cls, const char* doc) {
  // Lives as long as the class, which lives until the process ends.
  auto* call = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_once));
  auto* def = new PyMethodDef{"__init__", call, METH_VARARGS | METH_KEYWORDS, doc};
  py::tuple bound = py::make_tuple(cls.attr("__init__"), cls);
  py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(def, bound.ptr()));
  if (!function) throw py::error_already_set();
  // A bare C function does not bind to an instance on attribute access. The instance-method
  // wrapper makes self arrive first in args.
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
  if (!method) throw py::error_already_set();
  cls.attr("__init__") = method;
}

}  // namespace common::python::initialised
