/*
 * Binds server::Server as the Python class Server. The constructor converts the address tuple, the
 * output path and the keyword settings into the server's types, raising TypeError, OverflowError
 * or ValueError for a bad argument. The methods translate each kind of start failure into a Python
 * exception type. The __init__ signature and docstring are built once at registration from the
 * settings table and a default Settings, so they list whatever settings the table holds, in its
 * order, with their ranges and defaults.
 */
#include "python/python_server.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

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
using server::Setting;
using server::Settings;
using server::SettingUnit;
using server::StartError;

namespace {

// The first line and the "--" line form the text signature that Python's inspect reads for a
// built-in; the rest is the docstring shown to users.
constexpr const char* kStartDoc = R"(start($self)
--

Start the server

Starts the server operations in the background using the attributes passed to
the constructor. Blocks until the server is found to be responsive or until the
timeout given by `SERVER_BRINGUP_TIMEOUT` (1 second) is reached. If the server
is unresponsive, it is stopped and an error is raised.

Errors:
    OSError: if the server fails to start.
    TimeoutError: if the server is unresponsive.
    ValueError: if descriptor_reserve leaves too few of the process's file
        descriptors for clients.)";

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

// Sets the Python exception, then throws error_already_set so that pybind11 passes that same
// exception to the caller; callers use it like a throw.
[[noreturn]] void raise_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// (host, port): the host an address literal (IPv6 in brackets), the port 0-65535.
web_api::models::SocketAddress to_address(py::handle addr) {
  if (!PyTuple_Check(addr.ptr())) convert::type_error(addr, "addr", "a (host, port) tuple");
  // A wrong item count is reported with the count given: a 3-tuple ends the message with "got 3".
  if (PyTuple_GET_SIZE(addr.ptr()) != 2)
    raise_error(PyExc_TypeError, "argument 'addr': expected a (host, port) tuple of 2 items, got " +
                                     std::to_string(PyTuple_GET_SIZE(addr.ptr())));
  py::handle host = PyTuple_GET_ITEM(addr.ptr(), 0);
  if (!PyUnicode_Check(host.ptr())) convert::type_error(host, "addr", "str as the host");
  const std::uint64_t port = convert::to_unsigned(PyTuple_GET_ITEM(addr.ptr(), 1), "addr");
  // The port is range-checked before it is narrowed to 16 bits below: 70000 raises here rather
  // than wrapping to 4464.
  if (port > 65535)
    raise_error(PyExc_OverflowError, "argument 'addr': port " + std::to_string(port) + " is above 65535");

  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(host.ptr(), &size);
  // A str that cannot be encoded as UTF-8 (a lone surrogate) makes the call return null with a
  // Python error already set, which is rethrown as it is.
  if (text == nullptr) throw py::error_already_set();
  const std::string_view host_text(text, static_cast<std::size_t>(size));
  auto parsed = parse_server_address(host_text, static_cast<std::uint16_t>(port));
  // The ValueError names the parser's reason, the host and the port, for example "...:
  // localhost:8080" for a host that is no address literal.
  if (!parsed)
    raise_error(PyExc_ValueError, "argument 'addr': " + std::string(parsed.error().text()) + ": " +
                                      std::string(host_text) + ":" + std::to_string(port));
  return *parsed;
}

// An int as a double; beyond the doubles, an infinity of its sign (out of every range).
double int_as_double(py::handle value) {
  const double converted = PyLong_AsDouble(value.ptr());
  // PyLong_AsDouble returns -1.0 both for a real -1 and on overflow; only a pending error tells
  // them apart.
  if (converted != -1.0 || !PyErr_Occurred()) return converted;
  PyErr_Clear();
  // On overflow the sign alone decides: 10**400 becomes +inf and -10**400 becomes -inf, and
  // Settings::set then rejects the value as out of range.
  const int negative = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT);
  if (negative < 0) throw py::error_already_set();
  return negative != 0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

// The value of a setting in its unit: seconds from an int or a float, a count
// from an int, a switch from a bool (a bool is no number here).
double to_setting_value(py::handle value, const Setting& setting) {
  // type_error takes a C string and setting.name is a view that need not end in a null, so it is
  // copied first.
  const std::string name(setting.name);
  PyObject* object = value.ptr();
  // bool is a subclass of int in Python, so True would pass PyLong_Check; is_bool keeps it out of
  // Count and Seconds, and only a bool is a Switch.
  const bool is_bool = PyBool_Check(object);
  switch (setting.unit) {
    case SettingUnit::Switch:
      if (!is_bool) convert::type_error(value, name.c_str(), "a bool");
      return object == Py_True ? 1 : 0;
    case SettingUnit::Count:
      if (is_bool || !PyLong_Check(object)) convert::type_error(value, name.c_str(), "an int");
      return int_as_double(value);
    case SettingUnit::Seconds:
      // A float is accepted for Seconds only; a Count refuses 3.0.
      if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
      if (is_bool || !PyLong_Check(object)) convert::type_error(value, name.c_str(), "a number of seconds");
      return int_as_double(value);
  }
  // Reached only for a unit outside the three enumerators.
  convert::type_error(value, name.c_str(), "a number");
}

// Settings that are not given keep the defaults of a default-constructed Settings. An unknown
// keyword gives the TypeError Python itself gives, and the range check of set becomes a
// ValueError.
Settings to_settings(const py::kwargs& given) {
  Settings settings;
  for (auto [key, value] : given) {
    const std::string name = py::str(key);
    const Setting* setting = server::find_setting(name);
    if (setting == nullptr) raise_error(PyExc_TypeError, "Server() got an unexpected keyword argument '" + name + "'");
    auto set = settings.set(*setting, to_setting_value(value, *setting));
    if (!set) raise_error(PyExc_ValueError, set.error().message);
  }
  return settings;
}

std::unique_ptr<Server> make_server(const py::object& addr, const py::object& output, const py::kwargs& given) {
  // The arguments are converted in this order, so when several are bad, the address is reported
  // first, then the path, then the settings.
  auto address = to_address(addr);
  auto path = convert::to_path(output, "output");
  return std::make_unique<Server>(std::move(address), std::move(path), to_settings(given));
}

// A value of the unit as Python writes it, for the signature and the docstring.
std::string literal(double value, SettingUnit unit) {
  switch (unit) {
    case SettingUnit::Switch:
      return value != 0 ? "True" : "False";
    case SettingUnit::Count:
      // A count is printed as an integer: 8.0 is printed as "8", not "8.0".
      return std::to_string(static_cast<std::uint64_t>(value));
    case SettingUnit::Seconds:
      break;
  }
  // Seconds are written as Python's repr of the float: 30.0 gives "30.0", 0.001 gives "0.001".
  return py::repr(py::float_(value));
}

// "    head_timeout: how long ...\n        (0.001 to 86400.0 seconds, 30.0 by default)\n"
std::string setting_lines(const Settings& defaults, const Setting& setting) {
  std::string lines = "    " + std::string(setting.name) + ": " + std::string(setting.doc) + "\n        (";
  // A switch shows no range, only its default, as in "(False by default)".
  if (setting.unit != SettingUnit::Switch) {
    lines += literal(setting.least, setting.unit) + " to " + literal(setting.most, setting.unit);
    lines += setting.unit == SettingUnit::Seconds ? " seconds, " : ", ";
  }
  return lines + literal(defaults.get(setting), setting.unit) + " by default)\n";
}

// "__init__(self, addr, output, *, head_timeout=30.0, ...)", then what each setting is.
std::string init_doc() {
  const Settings defaults;
  std::string signature = "__init__(self, addr, output, *";
  std::string users;
  std::string tests;
  for (const Setting& setting : server::settings_table()) {
    signature += ", " + std::string(setting.name) + "=" + literal(defaults.get(setting), setting.unit);
    (setting.for_tests() ? tests : users) += setting_lines(defaults, setting);
  }
  return signature + ")\n--\n\n" +
         "A server that listens on `addr`, a (host, port) pair whose host is an IP address\n"
         "(IPv6 in brackets), and stores acquisitions below the directory `output`.\n\n"
         "Settings, by keyword only; each is checked here (TypeError for a wrong type,\n"
         "ValueError outside its range):\n" +
         users + "\nSettings for tests only:\n" + tests;
}

void start(Server& server) {
  auto started = server.start();
  if (started) return;
  const StartError& error = started.error();
  switch (error.kind) {
    case StartError::Kind::Unresponsive:
      raise_error(PyExc_TimeoutError, error.message);
    case StartError::Kind::Listen:
      // A code of 0 means no errno came with the failure, so a plain OSError with the message is
      // raised.
      if (error.code != 0) {
        // OSError(errno, text): the interpreter picks the subclass (PermissionError, ...).
        PyErr_SetObject(PyExc_OSError, py::make_tuple(error.code, error.message).ptr());
        throw py::error_already_set();
      }
      raise_error(PyExc_OSError, error.message);
    case StartError::Kind::Logging:
      raise_error(PyExc_OSError, error.message);
    case StartError::Kind::Settings:
      raise_error(PyExc_ValueError, error.message);
  }
  // Reached only for a kind outside the enumerators.
  raise_error(PyExc_OSError, error.message);
}

py::tuple address(const Server& server) {
  const auto& addr = server.address();
  return py::make_tuple(addr.address.to_string(), addr.port);
}

py::str output_directory(const Server& server) {
  const std::string& bytes = server.output().native();
  // py::str would fail on bytes that are not UTF-8; checking first gives a ValueError with a plain
  // message instead.
  if (!common::is_utf8(bytes)) raise_error(PyExc_ValueError, "path is not valid utf-8");
  return py::str(bytes);
}

}  // namespace

void register_server(py::module_& m) {
  // is_final keeps Python code from subclassing Server.
  py::class_<Server> cls(m, "Server", py::is_final());
  // Shown as plain "Server", without the module's name: setting __name__ also
  // renames the type's C-level name, which error messages and repr use.
  cls.attr("__module__") = "builtins";
  cls.attr("__name__") = py::str("Server");
  // Lives as long as the class, which lives until the process ends.
  static const std::string init = init_doc();
  cls.def(py::init(&make_server), py::arg("addr"), py::arg("output"), init.c_str());
  // Given the same docstring as the constructor, so both show the same text.
  initialised::refuse_second_init(cls, init.c_str());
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
