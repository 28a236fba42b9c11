// The config route group: the packager configuration, stopping the workers and the debug information.
#pragma once

#include "web_api/handler.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api::config {

// Registers the group's operations, in the order the router serves them.
void add_routes(RouteTable<ServerState>& table);

}  // namespace kestrova_srv::web_api::config
