// The board route group: raw commands to the board and the answers to them.
#pragma once

#include "web_api/handler.hpp"
#include "web_api/state.hpp"

namespace kestrova_srv::web_api::board {

// Registers the group's operations, in the order the router serves them.
void add_routes(RouteTable<ServerState>& table);

}  // namespace kestrova_srv::web_api::board
