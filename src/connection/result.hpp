// The result types of link operations.
#pragma once

#include "common/result.hpp"
#include "error/connection_error.hpp"

namespace kestrova_srv::connection {

using error::ConnectionError;

template <class T>
using Result = common::Result<T, ConnectionError>;
using Status = common::Status<ConnectionError>;

inline common::Err<ConnectionError> fail(ConnectionError error) { return common::Err{error}; }

}  // namespace kestrova_srv::connection
