// What a caught exception says, for the ERROR line of a boundary that ends an
// operation instead of letting the exception go further.
#pragma once

#include <exception>
#include <string>

namespace common {

// The what() of the exception `failure` holds, or "unknown exception".
std::string exception_text(const std::exception_ptr& failure);

}  // namespace common
