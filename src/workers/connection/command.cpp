/*
 * Renders a worker reply's payload as log text, telling apart no value, no open link and an open
 * link.
 */
#include "workers/connection/command.hpp"

namespace kestrova_srv::workers::connection {

std::string debug_text(const ResponseInner& response) {
  const auto* link = std::get_if<std::optional<Connection>>(&response);
  if (link == nullptr) return "None";
  if (!link->has_value()) return "Connection(None)";
  return "Connection(Some(" + (*link)->debug() + "))";
}

}  // namespace kestrova_srv::workers::connection
