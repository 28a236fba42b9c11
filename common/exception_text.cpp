/*
 * Rethrows the stored exception to read its what(). A throw of any other type gives a fixed text.
 */
#include "common/exception_text.hpp"

namespace common {

std::string exception_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace common
