// The Python module `kestrova_srv`: the HTTP server of the acquisition back end.
#include <pybind11/pybind11.h>

#include <string>

#include "python/python_server.hpp"
#include "server/server.hpp"
#include "web_api/version.hpp"

namespace py = pybind11;

PYBIND11_MODULE(kestrova_srv, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Add bindings for kestrova_srv";
  m.attr("__version__") = std::string(kestrova_srv::kVersion);
  kestrova_srv::bindings::register_server(m);
  // A Server still referenced at exit (a global, a daemon thread's) is never
  // destroyed before the process ends: stop it while the interpreter still
  // runs, so that its writer finishes the chunk it holds.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([] { kestrova_srv::server::stop_running_servers(); }));
}
