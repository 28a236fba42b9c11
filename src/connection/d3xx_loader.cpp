/*
 * Maps the slot's boolean load of kD3xxLibraryFile onto a connection-error status, with no further
 * checks.
 */
#include "connection/d3xx_loader.hpp"

#include "connection/slot/d3xx_library_slot.hpp"

namespace kestrova_srv::connection {

common::Status<error::ConnectionError> load_d3xx_library() {
  if (!connection::d3xx_slot::load(kD3xxLibraryFile)) return common::Err{error::ConnectionError::Unknown};
  return {};
}

}  // namespace kestrova_srv::connection
