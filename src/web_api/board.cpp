#include "web_api/board.hpp"

namespace kestrova_srv::web_api::board {

void add_routes(RouteTable<ServerState>& table) { (void)table; }

}  // namespace kestrova_srv::web_api::board
