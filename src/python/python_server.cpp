#include "python/python_server.hpp"

#include <memory>
#include <string>

#include "common/python/convert.hpp"
#include "common/python/initialised.hpp"
#include "common/utf8.hpp"
#include "server/server.hpp"

// Every conversion of an instance refuses one whose __init__ never ran.
namespace pybind11::detail {
template <>
class type_caster<kestrova_srv::server::Server>
    : public common::python::initialised::Caster<kestrova_srv::server::Server> {};
}  // namespace pybind11::detail

namespace kestrova_srv::bindings {

namespace py = pybind11;
namespace convert = common::python::convert;
namespace initialised = common::python::initialised;
using server::parse_server_address;
using server::Server;
using server::StartError;

namespace {

constexpr const char* kStartDoc = R"(start($self)
--

Start the server

Starts the server operations in the background using the attributes passed to
the constructor. Blocks until the server is found to be responsive or until the
timeout given by `SERVER_BRINGUP_TIMEOUT` (1 second) is reached. If the server
is unresponsive, it is stopped and an error is raised.

Errors:
    OSError: if the server fails to start.
    TimeoutError: if the server is unresponsive.)";

constexpr const char* kStopDoc = R"(stop($self)
--

Stop the server

Stops the server operations. The server can be restarted by calling the `start`
method again.)";

constexpr const char* kIsRunningDoc = R"(is_running($self)
--

Check if the server is running.

If the server has been previously started, attempts to connect to the server
in order to determine whether it is alive.

This function is infalliable.)";

constexpr const char* kAddressDoc = R"(Get the address of the server.

This function is infalliable.)";

constexpr const char* kOutputDirectoryDoc = R"(Get the output directory of the server.

Errors:
    ValueError: if the path is not valid UTF-8.)";

[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// (host, port): the host an address literal (IPv6 in brackets), the port 0-65535.
web_api::models::SocketAddress to_address(py::handle addr) {
  if (!PyTuple_Check(addr.ptr())) convert::type_error(addr, "addr", "a (host, port) tuple");
  if (PyTuple_GET_SIZE(addr.ptr()) != 2)
    raise_error(PyExc_TypeError, "argument 'addr': expected a (host, port) tuple of 2 items, got " +
                                     std::to_string(PyTuple_GET_SIZE(addr.ptr())));
  py::handle host = PyTuple_GET_ITEM(addr.ptr(), 0);
  if (!PyUnicode_Check(host.ptr())) convert::type_error(host, "addr", "str as the host");
  const std::uint64_t port = convert::to_unsigned(PyTuple_GET_ITEM(addr.ptr(), 1), "addr");
  if (port > 65535)
    raise_error(PyExc_OverflowError, "argument 'addr': port " + std::to_string(port) + " is above 65535");

  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(host.ptr(), &size);
  if (text == nullptr) throw py::error_already_set();
  const std::string_view host_text(text, static_cast<std::size_t>(size));
  auto parsed = parse_server_address(host_text, static_cast<std::uint16_t>(port));
  if (!parsed)
    raise_error(PyExc_ValueError, "argument 'addr': " + std::string(parsed.error().text()) + ": " +
                                      std::string(host_text) + ":" + std::to_string(port));
  return *parsed;
}

std::unique_ptr<Server> make_server(const py::object& addr, const py::object& output) {
  auto address = to_address(addr);
  auto path = convert::to_path(output, "output");
  return std::make_unique<Server>(std::move(address), std::move(path));
}

void start(Server& server) {
  auto started = server.start();
  if (started) return;
  const StartError& error = started.error();
  switch (error.kind) {
    case StartError::Kind::Unresponsive:
      raise_error(PyExc_TimeoutError, error.message);
    case StartError::Kind::Listen:
      if (error.code != 0) {
        // OSError(errno, text): the interpreter picks the subclass (PermissionError, ...).
        PyErr_SetObject(PyExc_OSError, py::make_tuple(error.code, error.message).ptr());
        throw py::error_already_set();
      }
      raise_error(PyExc_OSError, error.message);
    case StartError::Kind::Logging:
      raise_error(PyExc_OSError, error.message);
  }
  raise_error(PyExc_OSError, error.message);
}

py::tuple address(const Server& server) {
  const auto& addr = server.address();
  return py::make_tuple(addr.address.to_string(), addr.port);
}

py::str output_directory(const Server& server) {
  const std::string& bytes = server.output().native();
  if (!common::is_utf8(bytes)) raise_error(PyExc_ValueError, "path is not valid utf-8");
  return py::str(bytes);
}

}  // namespace

void register_server(py::module_& m) {
  py::class_<Server> cls(m, "Server", py::is_final());
  // Shown as plain "Server", without the module's name: setting __name__ also
  // renames the type's C-level name, which error messages and repr use.
  cls.attr("__module__") = "builtins";
  cls.attr("__name__") = py::str("Server");
  cls.def(py::init(&make_server), py::arg("addr"), py::arg("output"), "__init__(self, addr, output)\n--\n\n");
  initialised::refuse_second_init(cls, "__init__(self, addr, output)\n--\n\n");
  // The interpreter lock stays held throughout: the runtime's threads never need it.
  cls.def("start", &start, kStartDoc);
  cls.def(
      "stop", [](Server& server) { server.stop(); }, kStopDoc);
  cls.def(
      "is_running", [](const Server& server) { return server.is_running(); }, kIsRunningDoc);
  cls.def_property_readonly("address", &address, kAddressDoc);
  cls.def_property_readonly("output_directory", &output_directory, kOutputDirectoryDoc);
}

}  // namespace kestrova_srv::bindings
