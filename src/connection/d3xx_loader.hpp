// Loading the D3XX driver library at server start.
#pragma once

#include "common/result.hpp"
#include "error/connection_error.hpp"

namespace kestrova_srv::connection {

inline constexpr const char* kD3xxLibraryFile = "libftd3xx.so";

// Loads the library into the process-wide slot where every D3XX entry point is
// looked up; a library already there counts as success. Unknown when it cannot
// be loaded: the slot stays empty and every D3XX operation then fails.
common::Status<error::ConnectionError> load_d3xx_library();

}  // namespace kestrova_srv::connection
