#include "web_api/connection.hpp"

namespace kestrova_srv::web_api::connection {

void add_routes(RouteTable<ServerState>& table) { (void)table; }

}  // namespace kestrova_srv::web_api::connection
