/*
 * Maps each error kind to its fixed text; a value outside the enum gets the first kind's text.
 */
#include "logging/log_error.hpp"

namespace logging {

std::string_view Error::display() const {
  switch (kind) {
    case Kind::AlreadyInstalled:
      return "failed to set global default subscriber";
    case Kind::InvalidDirectory:
      return "failed to create log directory";
    case Kind::NoDefaultDirectory:
      return "could not determine default directory";
  }
  return "failed to set global default subscriber";
}

}  // namespace logging
