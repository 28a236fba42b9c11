// The connection route group: opening, configuring, describing and closing the board link.
#pragma once

#include "web_api/handler.hpp"
#include "web_api/state.hpp"

// Not `connection`: inside web_api that name would hide the board links' namespace.
namespace kestrova_srv::web_api::connection_routes {

// Registers the group's operations, in the order the router serves them.
void add_routes(RouteTable<ServerState>& table);

}  // namespace kestrova_srv::web_api::connection_routes
