// The connection route group: opening, configuring, describing and closing the board link.
#pragma once

#include "web_api/handler.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api::connection {

// Registers the group's operations, in the order the router serves them.
void add_routes(RouteTable<ServerState>& table);

}  // namespace kestrova_srv::web_api::connection
