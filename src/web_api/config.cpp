#include "web_api/config.hpp"

namespace kestrova_srv::web_api::config {

void add_routes(RouteTable<ServerState>& table) { (void)table; }

}  // namespace kestrova_srv::web_api::config
