// The result types of link operations.
#pragma once

#include "error/connection_error.hpp"
#include "util/result.hpp"

namespace kestrova_srv::connection {

using error::ConnectionError;

template <class T>
using Result = velloc::Result<T, ConnectionError>;
using Status = velloc::Status<ConnectionError>;

inline velloc::Err<ConnectionError> fail(ConnectionError error) { return velloc::Err{error}; }

}  // namespace kestrova_srv::connection
