// The acquisition route group: acquisition directories, the output acquisition, stored events and misc data.
#pragma once

#include "web_api/handler.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api::acquisition {

// Registers the group's operations, in the order the router serves them.
void add_routes(RouteTable<ServerState>& table);

}  // namespace kestrova_srv::web_api::acquisition
